#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace routing {

// Appends the JSON text of value to out: object keys in ascending byte order; "<", ">", "&",
// U+2028 and U+2029 escaped; each byte that is not part of valid UTF-8 written as \ufffd;
// doubles in their shortest round-trip form. Indented: two spaces per level, "key": value.
// Returns false, with the cause in error, for a number JSON cannot express (NaN, infinities);
// out then holds a partial text.
bool writeJson(const boost::json::value& value,
               bool indented,
               std::string& out,
               std::string& error);

}  // namespace routing
