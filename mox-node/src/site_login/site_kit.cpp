/*
 * Builds the PHP class a site uses to talk to the node and packs it into a ZIP in memory. The
 * values are escaped as PHP literals and written as constants in front of a fixed class body,
 * which refers to them by name. The ZIP is written into a growable libzip buffer and then read
 * back out of it, so no temporary file is involved.
 */
#include "site_login/site_kit.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace mox::node::site_login {
namespace {

// The class around the values. Requests to the node carry `platform_id` and a millisecond
// `timestamp` and are signed with HMAC-SHA256 under the callback secret's hex text, as are the
// node's callbacks to the site.
constexpr std::string_view kClassBody = R"PHP(
    const HMAC_HEADER = 'X-Mox-Callback-Hmac';
    const MAX_SKEW_MS = 60000;

    /** Opens a pairing: shows the returned six-digit `pairing_code` to the visitor. */
    public static function initiate()
    {
        $answer = self::post('/mox-login/initiate-app', array());
        if (session_status() === PHP_SESSION_ACTIVE && !empty($answer['session_id'])) {
            $_SESSION['mox_login_session'] = $answer['session_id'];
        }
        return $answer;
    }

    /** Opens a sign-in: the returned `link` (moxlogin://...) is what the MOX app opens. */
    public static function signInLink()
    {
        $answer = self::post('/mox-login/challenge-create', array());
        if (session_status() === PHP_SESSION_ACTIVE && !empty($answer['session_id'])) {
            $_SESSION['mox_login_session'] = $answer['session_id'];
        }
        return $answer;
    }

    /** The state of a pairing or sign-in this site opened. */
    public static function sessionStatus($sessionId)
    {
        return self::post('/mox-login/session-status', array('session_id' => (string) $sessionId));
    }

    /**
     * Reads the node's callback on the callback page. Returns the event (event, platform_id,
     * session_id, quendal_id, palm_name, ts) when its signature and time hold, else null and
     * answers 401.
     */
    public static function handleCallback()
    {
        $body = file_get_contents('php://input');
        $header = isset($_SERVER['HTTP_X_MOX_CALLBACK_HMAC']) ? $_SERVER['HTTP_X_MOX_CALLBACK_HMAC'] : '';
        $expected = hash_hmac('sha256', $body, self::CALLBACK_SECRET);
        $event = json_decode($body, true);
        $now = (int) round(microtime(true) * 1000);
        if (!is_string($header) || !hash_equals($expected, strtolower($header)) || !is_array($event)
            || !isset($event['platform_id'], $event['ts']) || $event['platform_id'] !== self::PLATFORM_ID
            || abs($now - (int) $event['ts']) > self::MAX_SKEW_MS) {
            http_response_code(401);
            return null;
        }
        return $event;
    }

    /** True when `$password` is the site password the citizen chose when linking. */
    public static function checkPassword($quendalId, $password)
    {
        $sealed = sodium_crypto_box_seal((string) $password, sodium_hex2bin(self::NETWORK_PUBKEY_HEX));
        $answer = self::post('/mox-login/password-check', array(
            'quendal_id' => (string) $quendalId,
            'sealed_password' => bin2hex($sealed),
        ));
        return !empty($answer['success']) && !empty($answer['valid']);
    }

    private static function post($path, array $fields)
    {
        $fields['platform_id'] = self::PLATFORM_ID;
        $fields['timestamp'] = (int) round(microtime(true) * 1000);
        $body = json_encode($fields);
        $headers = "Content-Type: application/json\r\n"
            . self::HMAC_HEADER . ': ' . hash_hmac('sha256', $body, self::CALLBACK_SECRET) . "\r\n";
        $last = array('success' => false, 'error' => 'NETWORK_ERROR');
        foreach (self::nodeUrls() as $base) {
            $context = stream_context_create(array('http' => array(
                'method' => 'POST',
                'header' => $headers,
                'content' => $body,
                'timeout' => 10,
                'ignore_errors' => true,
                'follow_location' => 0,
            )));
            $text = @file_get_contents($base . $path, false, $context);
            $answer = is_string($text) ? json_decode($text, true) : null;
            if (is_array($answer)) {
                $last = $answer;
                if (!empty($answer['success'])) {
                    break;
                }
            }
        }
        return $last;
    }
)PHP";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. Doubling the backslash at index 1 of a\b
  // continues at index 3; starting again at index 1 would find the new backslashes and never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string phpLiteral(std::string_view text) {
  std::string out(text);
  replaceAll(out, "\\", "\\\\");
  replaceAll(out, "'", "\\'");
  return "'" + out + "'";
}

std::string siteKitPhp(const SiteKitValues& v) {
  std::string urls;
  // The separator is left out while the list is empty, so two URLs give 'a', 'b'. Without any URL
  // the PHP array is empty, and the class's post() falls through its loop to NETWORK_ERROR.
  for (const auto& url : v.nodeUrls) urls += (urls.empty() ? "" : ", ") + phpLiteral(url);
  std::string out =
      "<?php\n"
      "// MOX Login for " +
      v.domain +
      ": sign-in with a MOX ID. Keep this file private: it holds the callback secret.\n\n"
      "final class MoxLogin\n{\n"
      "    const PLATFORM_ID = " +
      phpLiteral(v.platformId) + ";\n    const DOMAIN = " + phpLiteral(v.domain) +
      ";\n    const CALLBACK_SECRET = " + phpLiteral(v.callbackSecret) +
      ";\n    const NETWORK_PUBKEY_HEX = " + phpLiteral(v.networkPubkeyHex) + ";\n";
  // The domain is a comment above, so a line break in it must not reach the file.
  replaceAll(out, "\r", " ");
  out += "\n    private static function nodeUrls()\n    {\n        return array(" + urls +
         ");\n    }\n";
  // The body uses the constants and nodeUrls() written above, so their names must match on both
  // sides. It leaves the class open; the brace added next closes it.
  out += kClassBody;
  out += "}\n";
  return out;
}

crypto::Bytes siteKitZip(const SiteKitValues& values) {
  // Has to live until zip_close: the source made from it further down refers to these bytes
  // without copying them, and libzip reads them while it writes the archive.
  const std::string php = siteKitPhp(values);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("site kit: no buffer");
  // Takes a second reference. The archive owns the first one and gives it up in zip_close; without
  // this one the buffer would be gone before the finished ZIP could be read from it.
  zip_source_keep(buffer);
  // Releases the extra reference on every way out, the throwing ones included.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("site kit: cannot open the archive");
  zip_source_t* file = zip_source_buffer(archive, php.data(), php.size(), 0);
  // On success the archive takes over the file source. On failure it still belongs to this
  // function and is freed by hand before the archive is discarded.
  if (!file || zip_file_add(archive, "mox-login.php", file, ZIP_FL_ENC_UTF_8) < 0) {
    if (file) zip_source_free(file);
    zip_discard(archive);
    throw std::runtime_error("site kit: cannot add the file");
  }
  // The ZIP's bytes are produced here, not when the file is added. A failed zip_close leaves the
  // archive open, so it still has to be discarded.
  if (zip_close(archive) < 0) {
    zip_discard(archive);
    throw std::runtime_error("site kit: cannot write the archive");
  }
  if (zip_source_open(buffer) < 0) throw std::runtime_error("site kit: cannot read the archive");
  // Seeking to the end and asking for the position gives the size of the finished ZIP; the second
  // seek goes back to the start for the read.
  zip_source_seek(buffer, 0, SEEK_END);
  const auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  crypto::Bytes out(static_cast<std::size_t>(size < 0 ? 0 : size));
  const auto read = zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  // A read that returns fewer bytes than the measured size would hand out a cut-off ZIP, so it
  // counts as a failure.
  if (read < 0 || static_cast<std::size_t>(read) != out.size()) {
    throw std::runtime_error("site kit: short read");
  }
  return out;
}

std::string siteKitFileName(std::string_view domain) {
  std::string name(domain);
  for (auto& c : name) {
    // Upper-case letters, hyphens and each byte of a multi-byte character become "_" too, so
    // my-shop.example gives mox-login-sdk-my_shop.example.zip. Two domains can therefore share a
    // file name.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) c = '_';
  }
  return "mox-login-sdk-" + name + ".zip";
}

}  // namespace mox::node::site_login
