#pragma once

#include <string>
#include <string_view>

namespace tablet {

/// Text for HTML text and XML character data: & < > " ' as character references.
std::string textoHTML(std::string_view s);

/// A link target inside a quoted HTML attribute: bytes that may not stand in a URL are
/// percent-encoded, the attribute's own specials are escaped, and anything but an http or https
/// address becomes "#ZgotmplZ", a link that goes nowhere.
std::string enlaceHTML(std::string_view url);

/// A quoted JavaScript string literal safe inside a <script> element: quotes, backslashes,
/// controls, "<", ">", "&" and the two Unicode line separators as \u escapes.
std::string cadenaJS(std::string_view s);

}  // namespace tablet
