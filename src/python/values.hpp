// Python values <-> JSON values: what the module takes as room messages, user data,
// parameters and RPCs, and how room events reach Python. Needs only the interpreter and
// pybind11's headers (no asynchronous machinery), so it can be driven on its own.
#pragma once

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk::python {

namespace py = pybind11;

// dict (str keys) -> object, list/tuple -> array, str/int/float/bool/None.
// TypeError "unsupported type <name>" for anything else; ValueError for a reference cycle
// or containers nested deeper than kMaxJsonDepth; OverflowError for integers outside
// [-2**63, 2**64); UnicodeEncodeError for text that has no UTF-8 form (lone surrogates).
inline constexpr std::size_t kMaxJsonDepth = 512;
nlohmann::json to_json(py::handle obj);
// The UTF-8 bytes of a str (UnicodeEncodeError for lone surrogates).
std::string utf8(py::handle text);
py::object from_json(const nlohmann::json& value);

// A JSON text that could not be read (`parse`) or not be made into Python objects.
struct JsonTextError : std::runtime_error {
  JsonTextError(bool is_parse, const std::string& what) : std::runtime_error(what), parse(is_parse) {}
  bool parse;
};

// The Python objects of a JSON text, built while reading it: the same objects as
// from_json(nlohmann::json::parse(text)) without the intermediate JSON value (a room event
// of megabytes costs its Python objects and nothing more). Throws JsonTextError.
py::object from_json_text(std::string_view text);

}  // namespace velk::python
