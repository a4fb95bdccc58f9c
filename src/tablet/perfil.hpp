#pragma once

#include <array>
#include <string>

#include "https/autoridad.hpp"

namespace tablet {

/// A UUID (upper case, 36 characters, version 4 and the standard variant) drawn from a root's
/// SHA-256 digest and a number: the same pair always gives the same UUID.
std::string uuidDePerfil(const std::array<unsigned char, 32>& digest, unsigned char numero);

/// The Apple configuration profile that carries the authority's root as its only payload. Its
/// bytes depend only on the root's DER, so every request and every run give the same profile.
/// Reads only the root; safe from any thread.
std::string perfilDeApple(const https::AutoridadLocal& autoridad);

}  // namespace tablet
