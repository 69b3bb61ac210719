// How many processor cores this process may run on.
#pragma once

namespace quorvan {

// Cores this process may run on (its affinity mask where the system has one), at least 1.
unsigned usable_cores();

}  // namespace quorvan
