#pragma once

#include <sys/resource.h>

namespace plataforma::posix {

/// The descriptor limit the program started with, given back to each child: only set while
/// `limiteCambiado` (before any child starts), read after fork.
extern rlimit limiteOriginal;
extern bool limiteCambiado;

}  // namespace plataforma::posix
