/*
 * Fills command templates and turns command output into lines and row fields.
 * expand_command_template walks the text once, copying literal pieces and looking up placeholders;
 * when quoting is on, each literal piece also goes through a ShellQuoteTracker, whose state
 * decides how the next value is written. Inserted values are not fed to the tracker, because their
 * quoting leaves the shell in the state it was in before.
 */
#include "connectors/command_template.h"

#include "base/text.h"
#include "connectors/shell_command.h"
#include "plan/value.h"

namespace velmora::connectors {
namespace {

bool identifier_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

// Where the shell stands after the template text read so far.
enum class ShellQuote { none, single, double_ };

class ShellQuoteTracker {
 public:
  void feed(std::string_view literal) {
    for (char c : literal) {
      // The flag outlives a call, so a backslash that ends one piece still applies to whatever
      // follows it.
      if (escaped_) {
        escaped_ = false;
        continue;
      }
      switch (state_) {
        case ShellQuote::none:
          if (c == '\\') escaped_ = true;
          else if (c == '\'') state_ = ShellQuote::single;
          else if (c == '"') state_ = ShellQuote::double_;
          break;
        // A backslash is an ordinary character here; only the closing quote changes the state.
        case ShellQuote::single:
          if (c == '\'') state_ = ShellQuote::none;
          break;
        case ShellQuote::double_:
          if (c == '\\') escaped_ = true;
          else if (c == '"') state_ = ShellQuote::none;
          break;
      }
    }
  }
  void insert(std::string& out, std::string_view value) const {
    switch (state_) {
      case ShellQuote::none:
        out += shell_single_quote(value);
        break;
      case ShellQuote::single:
        // The value it's becomes it'\''s: the quote closes, an escaped one follows, and a new
        // quoted part opens.
        for (char c : value) {
          if (c == '\'') out += "'\\''";
          else out.push_back(c);
        }
        break;
      case ShellQuote::double_:
        for (char c : value) {
          // Inside double quotes the value a$b is written as a\$b.
          if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
          out.push_back(c);
        }
        break;
    }
  }
  bool escaped() const { return escaped_; }

 private:
  ShellQuote state_ = ShellQuote::none;
  bool escaped_ = false;
};

}  // namespace

std::optional<std::string> lookup_template_value(const plan::Row& row, const TemplateVariables& variables,
                                                 std::string_view name) {
  // A field that is present but Null does not hide the lane variable of the same name.
  if (const plan::Value* v = plan::get_row_field(row, name); v != nullptr && !v->is_null()) return plan::value_to_text(*v);
  if (auto it = variables.find(name); it != variables.end()) return it->second;
  return std::nullopt;
}

TemplateVariables template_variables(const plan::NameMap<plan::Value>& variables) {
  TemplateVariables out;
  for (const auto& [name, value] : variables) out.emplace(name, plan::value_to_text(value));
  return out;
}

std::string expand_command_template(std::string_view text, const plan::Row& row, const TemplateVariables& variables,
                                    TemplateQuoting quoting) {
  std::string out;
  out.reserve(text.size());
  ShellQuoteTracker shell;
  const bool quote = quoting == TemplateQuoting::posix_shell;
  auto literal = [&](std::string_view piece) {
    out.append(piece);
    if (quote) shell.feed(piece);
  };
  auto value = [&](const std::string& v) {
    if (!quote) {
      out += v;
      return;
    }
    // A backslash just before would take the value's first character as an escaped one;
    // a backslash-newline pair is removed by the shell, so it spends the escape on nothing.
    if (shell.escaped()) literal("\n");
    // The newline above went through literal, so the tracker's escape is already spent and the
    // value is written for the surrounding quotes.
    shell.insert(out, v);
  };
  std::size_t pos = 0;
  // With a holding "x y" and b unknown, "echo $a-${b}" becomes "echo 'x y'-${b}": the "-" ends the
  // first name, and the unknown placeholder is copied as literal text.
  while (pos < text.size()) {
    const std::size_t dollar = text.find('$', pos);
    if (dollar == std::string_view::npos) {
      literal(text.substr(pos));
      break;
    }
    literal(text.substr(pos, dollar - pos));
    pos = dollar;
    if (pos + 1 < text.size() && text[pos + 1] == '{') {
      const std::size_t close = text.find('}', pos + 2);
      // Without a closing brace only the "$" is consumed and scanning goes on at the "{", so in
      // "${a $b" the $b is still expanded.
      if (close == std::string_view::npos) {
        literal("$");
        pos += 1;
        continue;
      }
      // The braced form puts no limit on the characters of a name, so ${first name} can reach a
      // field with a space in it.
      const std::string_view name = text.substr(pos + 2, close - pos - 2);
      if (auto v = lookup_template_value(row, variables, name)) value(*v);
      else literal(text.substr(pos, close + 1 - pos));
      pos = close + 1;
    } else if (pos + 1 < text.size() && identifier_start(text[pos + 1])) {
      std::size_t end = pos + 2;
      while (end < text.size() && identifier_char(text[end])) ++end;
      const std::string_view name = text.substr(pos + 1, end - pos - 1);
      if (auto v = lookup_template_value(row, variables, name)) value(*v);
      else literal(text.substr(pos, end - pos));
      pos = end;
    } else {
      // Reached for a "$" at the end or before something like a digit. In "$$a" the first "$" is
      // copied and the second starts a placeholder.
      literal("$");
      pos += 1;
    }
  }
  return out;
}

// The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split_output_lines(std::string_view text) { return text::split_at(text, '\n'); }

void add_json_object_fields(plan::Row& row, const json::Json& value) {
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) plan::put_row_field(row, name, plan::value_from_json(member));
}

plan::Row row_from_json_object(const plan::Row& row, const json::Json& value) {
  // Works on a copy, so one input row can serve as the base for several output rows.
  plan::Row out = row;
  add_json_object_fields(out, value);
  return out;
}

}  // namespace velmora::connectors
