#pragma once
// The main shell: the app's screen once a citizen identity exists. Six tabs — Home, Messages,
// Vault, Governance, Academy and Profile — chosen in the navigation at the left (a sidebar with
// names on a wide window, a slim icon rail on a narrow one), each with a page stack of its own, so a page a tab
// opens keeps the navigation beside it and every tab keeps its place while another shows.
// Banners about what arrived stand over the top of the content. Until the first connection
// attempt has ended, a spinner stands in for all of it.
//
// Ctrl+1 … Ctrl+6 select the tabs; selecting the tab already showing returns to its first page.

#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <array>

#include "home/home_logic.h"
#include "profile/profile_logic.h"
#include "shell/main_shell_logic.h"
#include "ui_kit/navigator.h"

namespace mox::ui {
class BusyIndicator;
}

namespace mox::screens {

class HomeTab;
class NavRail;
class ProfileScreen;
class WindowContext;
struct BannerRequest;

class MainShell : public QWidget {
  Q_OBJECT
 public:
  // Narrower windows get the slim rail.
  static constexpr int kCompactWidth = 720;

  struct Options {
    ShellServices shell;
    HomeServices home = HomeServices::real();
    ProfileServices profile = ProfileServices::real();
    // Follow the root's foreground and background changes (tests drive the logic by hand).
    bool followLifecycle = true;
    // The app's services, through the window's context.
    static Options real(WindowContext& context);
  };

  explicit MainShell(WindowContext& context, QWidget* parent = nullptr);
  MainShell(WindowContext& context, Options options, QWidget* parent = nullptr);
  ~MainShell() override;

  MainShellLogic* logic() const { return _logic; }
  NavRail* rail() const { return _rail; }
  // The page stack of a tab; its first page is the tab's screen. Null before the tabs exist.
  ui::Navigator* tabStack(int tab) const { return _stacks.at(static_cast<size_t>(tab)); }
  HomeTab* home() const;
  ProfileScreen* profile() const;
  // The area right of (or above) the navigation; banners and short notices show over it.
  QWidget* contentArea() const { return _content; }

  // Opens `page` on a tab's page stack and shows that tab.
  void openOnTab(int tab, QWidget* page, ui::Navigator::OnPopped onPopped = {});

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _buildTabs();
  void _showTab(int index);
  void _place();
  void _showBanner(const BannerRequest& request);
  void _openHome(HomeRoute route);
  void _openProfile(ProfileRoute route);

  WindowContext& _context;
  Options _options;
  MainShellLogic* _logic = nullptr;
  NavRail* _rail = nullptr;
  QWidget* _content = nullptr;
  QStackedWidget* _tabs = nullptr;
  QWidget* _waiting = nullptr;
  std::array<ui::Navigator*, MainShellLogic::kTabCount> _stacks{};
  QPointer<HomeTab> _home;
  QPointer<ProfileScreen> _profile;
};

}  // namespace mox::screens
