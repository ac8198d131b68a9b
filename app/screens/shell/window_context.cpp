/*
 * Binds the window's context to the services, giving its tray the supplied node or, without one, a
 * node made from the services' own.
 */
#include "shell/window_context.h"

#include "shell/local_node.h"
#include "shell/main_shell_logic.h"
#include "shell/root_controller.h"

namespace mox::screens {

// `routes` receives this context while the members declared after it are not yet constructed.
WindowContext::WindowContext(sdk::AppServices& app, std::shared_ptr<LocalNode> node)
    : services(app),
      routes(Routes::standard(*this)),
      tray(node ? std::move(node) : controlledNode(app.node)) {}

WindowContext::~WindowContext() = default;

}  // namespace mox::screens
