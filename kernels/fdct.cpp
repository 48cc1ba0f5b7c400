// The fdct family's entries at each level.
#include "kernels/kernels.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {

void fill_fdct_kernels(fdct_kernels *k, int level) {
  k->unused = 0;
  (void)level;
}

}  // namespace tessera
