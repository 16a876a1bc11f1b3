// The four lookup tables of a validator. Built with the membership walk; nothing is built yet.
#include "bindings/validator.h"

namespace kestrune {

struct Precompute {};

void destroy_precompute(Precompute* tables) noexcept { delete tables; }
int traverse_precompute(const Precompute*, visitproc, void*) { return 0; }

}  // namespace kestrune
