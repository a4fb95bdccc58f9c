#pragma once

#include <chrono>
#include <string>

namespace comun {

/// A duration in the compact form users read in messages: 90 s → "1m30s", 120 s → "2m0s",
/// 5 s → "5s", 1 h → "1h0m0s", half a second → "500ms", zero → "0s".
std::string textoDuracion(std::chrono::nanoseconds d);

}  // namespace comun
