// norbeckctl's output: one call per item serves both the text and the JSON
// form.  A verb says each item once, with its JSON key and value and its
// text; the back end chosen by --json keeps the one it prints:
//
//   p.line("library_version", "library-version", library);   // both
//   p.json_only("via", "serial");                             // JSON only
//   p.text_only("no changes"); p.end_line();                  // text only
//
// Text: fragments appended to the current line, written out by end_line()
// (line() is one labelled line: the label padded to kLabelWidth columns).
// JSON: one document, built as the items come (open_object/open_array nest
// them) and printed on one line by end(); its keys come out sorted, so the
// order of the calls does not matter to it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exit_codes.h"

namespace norbeck::cli {

// The width of the labels of `status`, `version`, `check`, ...
constexpr std::size_t kLabelWidth = 20;
// `label` padded with spaces to kLabelWidth columns (one space after a
// longer one).
std::string padded(std::string_view label);

// One JSON document on its own line of standard output, flushed.
void print_json(const nlohmann::json& document);
// One line of text on standard output.
void print_line(std::string_view line);
// {"code": "no-answer", "exit": 6, "message": "..."}
nlohmann::json error_json(const Failure& failure);

class Printer {
 public:
  enum class Form {
    kText,  // lines of text on standard output
    kJson,  // one JSON document on standard output
    kNone,  // nothing (--quiet of a verb that only confirms)
  };
  explicit Printer(Form form);
  // It points into its own document.
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  bool json_form() const { return form_ == Form::kJson; }

  // Both forms: `key: value` in JSON, `text` appended to the text line.
  void any(const char* key, const nlohmann::json& value, std::string_view text);
  // Both forms, one labelled line: `key: value` in JSON; in text the label
  // padded, then `text`, and the line ends.
  void line(const char* key, std::string_view label, const nlohmann::json& value,
            std::string_view text);
  // The same where the text is the value itself.
  void line(const char* key, std::string_view label, const std::string& value);
  // JSON only.
  void json_only(const char* key, const nlohmann::json& value);
  // Each member of `object`, JSON only.
  void json_members(const nlohmann::json& object);
  // Text only: appended to the line / a labelled line.
  void text_only(std::string_view text);
  void text_line(std::string_view label, std::string_view text);
  // Text: writes out the current line.
  void end_line();

  // JSON: an object or array under `key` (nullptr inside an array) that
  // takes the items up to its close.  Text: nothing.
  void open_object(const char* key = nullptr);
  void open_array(const char* key);
  void close();

  // The end of the output: JSON prints the document with "ok" and, given a
  // failure, "error"; text writes out the line begun and the failure's
  // message on standard error.
  void end(bool ok, const std::optional<Failure>& failure = std::nullopt);

 private:
  nlohmann::json& put(const char* key, nlohmann::json value);

  Form form_;
  std::string line_;
  nlohmann::json document_ = nlohmann::json::object();
  std::vector<nlohmann::json*> open_;  // the innermost last; document_ first
};

}  // namespace norbeck::cli
