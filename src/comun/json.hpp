#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace comun {

/// The system's JSON file form: one member per line, two blanks of indentation per level,
/// members in their insertion order, ": " between key and value, and a final line feed.
/// Strings escape "<", ">" and "&" as \u003c, \u003e and \u0026; bytes that are not UTF-8
/// become U+FFFD.
std::string textoJSON(const nlohmann::ordered_json& valor);

}  // namespace comun
