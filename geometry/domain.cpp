// Not built yet: domain set-up.
#include "geometry/domain.h"
#include "hostless/host.h"

namespace qt {
void initDomainRecord(emlrtCTX, DomainRecord&) {}
void freeDomainRecord(DomainRecord&) {}
void setupDomain(emlrtCTX, const KernelParams&, const PreparedIon&, DomainRecord&, double*) {
  host::raiseError("Quintarel:notBuilt", "the domain set-up is not built yet");
}
}  // namespace qt
