#include "cli/cli.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  // The organisation and application names form the default session directory.
  QCoreApplication::setOrganizationName("Varnix");
  QCoreApplication::setApplicationName("Varnix");
  QCoreApplication::setOrganizationDomain("varnix.studio");
  const QCoreApplication application(argc, argv);
  QStringList arguments = QCoreApplication::arguments();
  arguments.removeFirst();
  return varnix::cli::RunCli(arguments);
}
