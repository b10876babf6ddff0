/*
 * Implements both output back ends. In text form, fragments collect in line_ and go to standard
 * output one line at a time. In JSON form, each item goes into the innermost container on open_,
 * whose bottom entry is document_, and end() adds "ok" and "error" and prints the document once.
 * The kNone form drops every item, so only a failure passed to end() reaches the user, on standard
 * error.
 */
#include "printer.h"

#include <cstdio>
#include <utility>

namespace norbeck::cli {

using nlohmann::json;

// For example "state" becomes "state" and 15 spaces, filling 20 columns; a label of 20 or more
// characters keeps its length and gets one space.
std::string padded(std::string_view label) {
  std::string s(label);
  if (s.size() < kLabelWidth)
    s.resize(kLabelWidth, ' ');
  else
    s += ' ';
  return s;
}

void print_json(const json& document) {
  const std::string s = document.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

json error_json(const Failure& failure) {
  return json{{"code", exit_code_name(failure.exit_code)},
              {"exit", failure.exit_code},
              {"message", failure.message}};
}

Printer::Printer(Form form) : form_(form) { open_.push_back(&document_); }

// A null key appends as to an array; otherwise the key's slot is set, replacing any earlier value
// under it. The returned reference is what open_object and open_array push.
json& Printer::put(const char* key, json value) {
  json& into = *open_.back();
  if (key == nullptr) {
    into.push_back(std::move(value));
    return into.back();
  }
  json& slot = into[key];
  slot = std::move(value);
  return slot;
}

void Printer::any(const char* key, const json& value, std::string_view text) {
  if (form_ == Form::kJson) put(key, value);
  if (form_ == Form::kText) line_ += text;
}

void Printer::line(const char* key, std::string_view label, const json& value,
                   std::string_view text) {
  if (form_ == Form::kJson) put(key, value);
  text_line(label, text);
}

void Printer::line(const char* key, std::string_view label, const std::string& value) {
  line(key, label, json(value), value);
}

void Printer::json_only(const char* key, const nlohmann::json& value) {
  if (form_ == Form::kJson) put(key, value);
}

void Printer::json_members(const nlohmann::json& object) {
  if (form_ != Form::kJson) return;
  for (const auto& [key, value] : object.items()) put(key.c_str(), value);
}

void Printer::text_only(std::string_view text) {
  if (form_ == Form::kText) line_ += text;
}

void Printer::text_line(std::string_view label, std::string_view text) {
  if (form_ != Form::kText) return;
  line_ += padded(label);
  line_ += text;
  end_line();
}

void Printer::end_line() {
  if (form_ != Form::kText) return;
  print_line(line_);
  line_.clear();
}

void Printer::open_object(const char* key) {
  if (form_ == Form::kJson) open_.push_back(&put(key, json::object()));
}

void Printer::open_array(const char* key) {
  if (form_ == Form::kJson) open_.push_back(&put(key, json::array()));
}

// The size check keeps document_ on open_, so a close() with nothing open is ignored.
void Printer::close() {
  if (form_ == Form::kJson && open_.size() > 1) open_.pop_back();
}

void Printer::end(bool ok, const std::optional<Failure>& failure) {
  if (form_ == Form::kJson) {
    document_["ok"] = ok;
    if (failure) document_["error"] = error_json(*failure);
    print_json(document_);
    return;
  }
  if (!line_.empty()) end_line();
  if (failure) std::fprintf(stderr, "norbeckctl: %s\n", failure->message.c_str());
}

}  // namespace norbeck::cli
