#pragma once
// Text-only rendering of local records with untrusted controls escaped.
//
// Turns the list report and the run record of the history reader into the Chinese text report of
// the history command. Every stored or user-supplied value passes through the safe text form, so no
// value can start a new line or carry a terminal control or an invisible formatting character.
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vaxo::publish::ledger_printer {

using Json = nlohmann::ordered_json;

// Prints the report, one line at a time (each line built whole before it is written). `mode`
// "history_list" takes the list report; any other mode takes a run record. A missing key or a
// code word without a label throws vaxo::KeyError; lines printed before it stay printed.
void print_history(const Json& history, std::string_view mode, std::ostream& out = std::cout);

namespace detail {
// The safe text of a value: one-line JSON (non-ASCII written directly), a text without its
// quotes, and every control, format, line- or paragraph-separator character as \uXXXX.
std::string text(const Json& value);
}  // namespace detail

}  // namespace vaxo::publish::ledger_printer
