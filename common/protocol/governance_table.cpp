/*
 * Holds the fixed tables of what can be voted on and answers lookups over them by scanning from
 * the first row. The tables are compile-time constants with static storage, so the spans handed
 * out, and the text views inside the copied rows, stay valid for the whole run. A poll's tag is
 * resolved by pollOptions, which tries the protocols before the settings; a petition works on
 * switch keys instead, which are a separate set of names. Nothing here changes at run time: the
 * tables list the choices, not the values in force.
 */
#include "common/protocol/governance_table.h"

#include <array>

namespace mox::protocol::governance {
namespace {

using Options = std::span<const std::string_view>;

// Both pairs put the option that changes something first and the one that keeps things as they are
// second. Callers receive these arrays as they stand, so swapping two entries changes the order a
// poll has to offer.
constexpr std::array<std::string_view, 2> kActivationOptions{kActivate, kKeepDormant};
constexpr std::array<std::string_view, 2> kPetitionOptions{kDeactivate, kKeepActive};

// The array takes its length from the rows, so a new protocol needs only a new row here, plus an
// entry in kPetitionSwitches if it has a switch. Tags must be unique and non-empty, because a
// lookup stops at the first match. Tag and switch key may differ: a poll names "privacy_toggle",
// while the key it turns on is "balance_privacy". Descriptions are split into adjacent literals
// that the compiler joins, so the space at the end of each piece is what keeps two words apart.
constexpr std::array kProtocols{
    Protocol{"MOX Payment Links", "mox_request", "mox_request",
             "Generate a payment link with a fixed amount and QR code that any citizen can scan "
             "to pay instantly."},
    Protocol{"MOX Login", "mox_login", "mox_login",
             "Sign in to third-party services using your citizen identity. No password, no "
             "email — biometric authentication."},
    Protocol{"MOX Enclave", "mox_enclave", "mox_enclave",
             "A citizen-governed public space for open discussion. Posts require valid palm "
             "identity. No bots, no censors — only citizens. Speak freely inside the Enclave.",
             true},
    Protocol{"Balance Privacy Mode", "privacy_toggle", "balance_privacy",
             "Citizens can choose to hide their balance from other citizens while keeping it "
             "visible to themselves."},
    Protocol{"Relay Staking Rewards", "relay_staking", "relay_staking",
             "Relay node operators stake MOX as collateral and earn a percentage of transactions "
             "they witness."},
    Protocol{"Citizen Merit Pool", "merit_pool", "merit_pool",
             "Citizens who contribute to the network earn merit points that unlock higher "
             "transaction limits and governance weight."},
    Protocol{"Merchant Escrow API", "mox_escrow_api", "mox_escrow_api",
             "External merchants can use relay escrow for e-commerce payments with automatic "
             "dispute resolution."},
    Protocol{"NFC Identity Tap", "nfc_id", "nfc_id",
             "Tap two phones together to exchange Quendal IDs instantly without showing QR "
             "codes."},
    Protocol{"Exchange Network Fee", "exchange_network_fee", "",
             "Introduce a small network fee (suggested 0.5–2%) on completed exchange orders. "
             "Fees go into the citizen merit pool and relay staking rewards. Citizens vote on the "
             "fee rate and distribution split."},
};

// These two are words, while the lists below hold numbers written as text. In all of them the
// declared length must match the list: too many entries fail to compile, but too few compile and
// leave empty options at the end.
constexpr std::array<std::string_view, 2> kEnforceModes{"warn", "refuse"};
constexpr std::array<std::string_view, 5> kDisputeThresholds{"1", "2", "3", "5", "7"};
constexpr std::array<std::string_view, 5> kUptimeDays{"0", "1", "7", "21", "90"};
constexpr std::array<std::string_view, 5> kRetentionDays{"7", "14", "30", "60", "90"};
constexpr std::array<std::string_view, 5> kCooldownDays{"1", "3", "7", "14", "30"};
// Shares are fractions, not percentages, although some titles and keys speak of a percentage:
// "0.10" of 1000 enrolled citizens is 100 of them. As these are texts, "0.10" and "0.1" are
// different options to an exact comparison.
constexpr std::array<std::string_view, 4> kPetitionThresholds{"0.10", "0.20", "0.33", "0.50"};
constexpr std::array<std::string_view, 4> kSupermajorities{"0.51", "0.60", "0.67", "0.75"};
constexpr std::array<std::string_view, 5> kQuorums{"0.05", "0.10", "0.15", "0.20", "0.33"};
// The rate is a fraction of the amount sent, so "0.001" is 0.1%. Going by the setting's
// description, a transfer of 4000 MOX at "0.0025" costs 10 MOX, which a cap of "5" lowers to 5.
constexpr std::array<std::string_view, 5> kFeeRates{"0", "0.0005", "0.001", "0.0025", "0.005"};
// Here "0" means no cap at all, not a fee of zero; free transfers come from a rate of "0".
constexpr std::array<std::string_view, 5> kFeeCaps{"0", "1", "5", "10", "50"};
// In minutes: from 720, half a day, to 4320, three days.
constexpr std::array<std::string_view, 4> kMinDurations{"720", "1440", "2880", "4320"};
// Also in minutes: from 2880, two days, to 43200, thirty days.
constexpr std::array<std::string_view, 5> kMaxDurations{"2880", "7200", "10080", "20160", "43200"};
constexpr std::array<std::string_view, 4> kJurySizes{"3", "5", "7", "9"};
constexpr std::array<std::string_view, 5> kJuryWindows{"12", "24", "48", "72", "120"};
constexpr std::array<std::string_view, 6> kTxRetention{"7", "14", "30", "60", "90", "180"};
// Counted in seeds, not MOX: at 1,000,000 seeds to the MOX, "500" is 0.0005 MOX per citizen and
// epoch.
constexpr std::array<std::string_view, 5> kIssuanceRates{"0", "100", "500", "1000", "5000"};
constexpr std::array<std::string_view, 5> kEpochHours{"1", "6", "12", "24", "168"};
// Counted in epochs, so the time it covers depends on the epoch length: "7" is a week with 24-hour
// epochs but only seven hours with 1-hour ones.
constexpr std::array<std::string_view, 5> kBacklogEpochs{"1", "3", "7", "14", "30"};
constexpr std::array<std::string_view, 5> kArticleBonds{"1", "5", "10", "25", "50"};
constexpr std::array<std::string_view, 5> kArticleSizes{"10", "25", "50", "100", "200"};
constexpr std::array<std::string_view, 4> kUpvoteBonds{"0", "1", "2", "5"};
constexpr std::array<std::string_view, 5> kApprovals{"1", "2", "3", "4", "5"};
constexpr std::array<std::string_view, 4> kGuardianCounts{"3", "5", "7", "10"};
constexpr std::array<std::string_view, 4> kRecoveryHours{"24", "48", "72", "168"};

// Each row's span points at one of the arrays above, which therefore have to be declared first and
// keep static storage. The key doubles as the poll's tag, so it must differ from every protocol
// tag; otherwise pollOptions would find the protocol and never reach the setting. Units begin with
// a space because they are put straight after the value: "3" and " operators" read "3 operators".
// Fractions have an empty unit.
constexpr std::array kSettings{
    Setting{"Unrecognised Software", "release_enforce_mode", kEnforceModes, "",
            "What a node does when another node tries to join running software the network does "
            "not recognise. \"warn\" lets it in and records it; \"refuse\" turns it away. Refuse "
            "is the real protection — but if the network is mid-upgrade it can also shut out "
            "honest operators who have not updated yet."},
    Setting{"Software Agreement Threshold", "release_dispute_threshold", kDisputeThresholds,
            " operators",
            "How many independent operators must already be running a version before a newcomer "
            "running it is accepted. Higher is stricter, but cannot exceed the number of "
            "separate operators the network actually has."},
    Setting{"Earned Standing Period", "release_signer_min_uptime_days", kUptimeDays, " days",
            "How many days of continuous uptime a node needs before its opinion on which "
            "software is legitimate counts. This is what stops someone spinning up machines to "
            "manufacture agreement."},
    Setting{"Poll Retention", "poll_retention_days", kRetentionDays, " days",
            "How long closed governance polls are kept before being archived. Shorter keeps the "
            "UI clean; longer preserves history."},
    Setting{"Re-proposal Cooldown", "re_proposal_cooldown_days", kCooldownDays, " days",
            "How long citizens must wait before proposing a new poll on the same topic after one "
            "closes. Prevents spam voting."},
    Setting{"Petition Poll Threshold", "petition_threshold_pct", kPetitionThresholds, "",
            "Percentage of enrolled citizens that must sign a petition to force a governance "
            "poll on that topic."},
    Setting{"Petition Supermajority", "petition_supermajority_pct", kSupermajorities, "",
            "Percentage of enrolled citizens whose signatures directly flip a protocol parameter "
            "without requiring a poll vote."},
    Setting{"Vote Quorum", "quorum_threshold", kQuorums, "",
            "Minimum fraction of enrolled citizens who must vote for a poll result to be binding "
            "and trigger parameter activation."},
    Setting{"Transfer Fee", "tx_fee_rate", kFeeRates, "",
            "Fee charged on each MOX transfer, as a fraction of the amount sent. Launched at "
            "0.1% to keep sending cheap. Set to 0 for free transfers (fees fund network "
            "operators)."},
    Setting{"Transfer Fee Cap", "tx_fee_max_mox", kFeeCaps, " MOX",
            "Maximum fee any single transfer can cost, in MOX — so large transfers never pay "
            "more than this. Set to 0 for no cap (pure percentage)."},
    Setting{"Minimum Poll Duration", "min_poll_duration", kMinDurations, " min",
            "Shortest time a governance poll can run before closing, ensuring citizens have time "
            "to see and vote."},
    Setting{"Maximum Poll Duration", "max_poll_duration", kMaxDurations, " min",
            "Longest time a governance poll can run. Prevents polls from staying open "
            "indefinitely."},
    Setting{"Starting Jury Size", "justice_min_jury_size", kJurySizes, " jurors",
            "Number of jurors automatically selected when a dispute is opened. Panel can be "
            "expanded by accepted jurors."},
    Setting{"Jury Response Window", "justice_response_window_hours", kJuryWindows, " hours",
            "Hours a selected juror has to accept or decline their appointment before being "
            "automatically replaced."},
    Setting{"Transaction Retention", "tx_retention_days", kTxRetention, " days",
            "How long the relay keeps transaction records. After this window, old records are "
            "automatically pruned. Citizens own their full history on their devices."},
    Setting{"MOX Issuance Rate", "mox_issuance_rate", kIssuanceRates, " seeds/epoch",
            "Seeds distributed to every enrolled citizen per epoch. 0 = no issuance "
            "(deflationary). Requires governance vote to activate. 1 MOX = 1,000,000 seeds."},
    Setting{"Issuance Epoch Length", "issuance_epoch_hours", kEpochHours, " hours",
            "How many hours constitute one issuance epoch. Citizens can claim one allocation per "
            "epoch."},
    Setting{"Max Issuance Backlog", "issuance_max_backlog_epochs", kBacklogEpochs, " epochs",
            "Maximum number of unclaimed epochs a citizen can accumulate. Epochs beyond this "
            "window are forfeited."},
    Setting{"Academy Article Bond", "academy_article_bond", kArticleBonds, " MOX",
            "MOX burned when a citizen publishes an article to the Academy. Discourages spam "
            "while keeping publishing accessible to all enrolled citizens."},
    Setting{"Max Article Size", "academy_max_article_size_kb", kArticleSizes, " KB",
            "Maximum body size for a single Academy article. Larger limits allow richer content "
            "but increase relay storage requirements."},
    Setting{"Article Upvote Bond", "academy_upvote_bond", kUpvoteBonds, " MOX",
            "MOX burned when upvoting an Academy article. Set to 0 to allow free upvotes. A "
            "small bond discourages coordinated vote manipulation."},
    Setting{"Guardian Approval Threshold", "guardian_approval_threshold", kApprovals, " approvals",
            "Number of guardian approvals required to authorise an account recovery. Higher "
            "values are more secure but harder to recover if guardians are unavailable."},
    Setting{"Max Guardians Per Citizen", "guardian_max_count", kGuardianCounts, " guardians",
            "Maximum number of guardians a citizen can nominate. More guardians increase "
            "recovery resilience."},
    Setting{"Recovery Window", "guardian_recovery_window_hours", kRecoveryHours, " hours",
            "Hours a recovery request stays open for guardians to approve before it expires."},
};

// Repeats by hand the non-empty switch keys of kProtocols in an order of its own, so a protocol
// that gains or loses a switch has to be changed in both places. These are switch keys, not tags:
// "balance_privacy" stands here, not "privacy_toggle". The exchange fee is absent because it has
// no switch to turn off.
constexpr std::array<std::string_view, 8> kPetitionSwitches{
    "mox_enclave",   "mox_request", "mox_login",      "balance_privacy",
    "relay_staking", "merit_pool",  "mox_escrow_api", "nfc_id"};

}  // namespace

std::span<const Protocol> protocols() {
  return kProtocols;
}

std::span<const Setting> settings() {
  return kSettings;
}

std::span<const std::string_view> petitionSwitches() {
  return kPetitionSwitches;
}

// Compares the whole tag, case included. The row is returned as a copy, but its texts still point
// at the static literals.
std::optional<Protocol> findProtocol(std::string_view tag) {
  for (const auto& p : kProtocols) {
    if (p.tag == tag) return p;
  }
  return std::nullopt;
}

std::optional<Setting> findSetting(std::string_view key) {
  for (const auto& s : kSettings) {
    if (s.key == key) return s;
  }
  return std::nullopt;
}

std::optional<Protocol> protocolOfSwitch(std::string_view key) {
  for (const auto& p : kProtocols) {
    // The exchange fee's row has an empty switch key, so without the first test an empty `key`
    // would match it and pass for a real switch.
    if (!key.empty() && p.switchKey == key) return p;
  }
  return std::nullopt;
}

// The tag alone decides the result: "privacy_toggle" gives the activation pair and "tx_fee_rate"
// its five rates, while "balance_privacy", a switch key and not a tag, gives an empty span. An
// empty span is thus the sign that no poll can be held on that tag.
std::span<const std::string_view> pollOptions(std::string_view tag) {
  if (findProtocol(tag)) return kActivationOptions;
  // `setting` is a local copy, but its span refers to a static array, so the result outlives it.
  if (auto setting = findSetting(tag)) return setting->options;
  return {};
}

std::span<const std::string_view> petitionPollOptions() {
  return kPetitionOptions;
}

}  // namespace mox::protocol::governance
