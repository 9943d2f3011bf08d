// The motion processor model (see dmp.h).
#include "sim/mpu6050/dmp.h"

namespace vardo::sim::mpu {

struct Dmp::Impl {
    explicit Impl(DmpHost& h) : host(h) {}
    DmpHost& host;
};

Dmp::Dmp(DmpHost& host) : impl_(new Impl(host)) {}
Dmp::~Dmp() { delete impl_; }
void Dmp::set_enabled(bool) {}
void Dmp::reset() {}
bool Dmp::running() const { return false; }
void Dmp::set_fault(DmpFault, bool) {}

}  // namespace vardo::sim::mpu
