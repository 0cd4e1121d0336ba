// The framework's user-mode driver stub, linked into a driver module: the module's export
// binds the framework and the indirect display class extension at the versions the driver was
// built against, then hands over to the driver's own entry.

#include "wdk/WdkSim.h"

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath);

namespace wdk::sim::detail {
void Bind(std::vector<Binding> bindings);
}

extern "C" wdk::NTSTATUS FxDriverEntryUm(wdk::PVOID, wdk::PVOID, wdk::PDRIVER_OBJECT driverObject,
                                         wdk::PUNICODE_STRING registryPath) {
  wdk::sim::detail::Bind({{"Wdf", 2, 25, 0}, {"IddCx", 1, 4, 25}});
  return DriverEntry(driverObject, registryPath);
}
