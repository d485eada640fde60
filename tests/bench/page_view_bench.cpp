// The reference of the tray agent's memory figures (bench_idle_desktop.py): the agent's main
// page in a bare program, one page window of the shell (shell/qt/page_host.h: the web view,
// its page, channel and bridge) with nothing around it (no tray icon, no device link, no
// service), in the same web engine. The page's calls answer a fresh agent's state ("starting",
// this machine's identity) and no log records. Runs until killed.
#include <QApplication>
#include <QString>

#include "app/service_binding.h"
#include "shell/page_contract.h"
#include "shell/qt/page_host.h"
#include "sysinfo/sysinfo.h"

namespace {

// The toolkit keeps pointers to its arguments for the life of the application.
int g_argc = 1;
char g_program_name[] = "page_view_bench";
char* g_argv[] = {g_program_name, nullptr};

}  // namespace

int main() {
  using namespace valdry;
  shell::qt::RegisterPageScheme();  // before the application object, as the engine requires
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(g_argc, g_argv);

  app::ServiceState state;
  state.identity = sysinfo::Collect("Valdry", 0);
  const shell::PageTargets targets{
      .service = {.get_state = [state] { return app::ToJson(state); },
                  .get_logs = [] { return OrderedJson::array(); }},
      .open_logs = nullptr,
  };
  shell::qt::PageEngine engine;
  shell::qt::PageWindow window(targets, engine, QString());
  window.resize(420, 480);
  window.show();
  return QApplication::exec();
}
