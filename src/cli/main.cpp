#include "cli/cli.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  // Everything the program prints goes through its own writers; Qt's diagnostics stay off the console.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // The organisation and application names form the default session directory.
  QCoreApplication::setOrganizationName("Varnix");
  QCoreApplication::setApplicationName("Varnix");
  QCoreApplication::setOrganizationDomain("varnix.studio");
  const QCoreApplication application(argc, argv);
  QStringList arguments = QCoreApplication::arguments();
  arguments.removeFirst();
  return varnix::cli::RunCli(arguments);
}
