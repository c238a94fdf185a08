#include "core/common/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pv::json {

namespace {

// Deepest nesting of arrays and objects that parsing accepts; a deeper
// document is refused like malformed JSON. Far above anything the program
// writes, and low enough that copying and writing a value, which recurse,
// stay well within any thread's stack.
constexpr std::size_t MAX_NESTING_DEPTH = 512;

// Builds the document like nlohmann's own DOM builder, with two
// differences: nesting deeper than MAX_NESTING_DEPTH fails like malformed
// input (copying, comparing and writing a value recurse, so a deeper one
// would overflow the stack later), and in exact mode an integer too large
// for 64 bits keeps its digits.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(bool exact) : _exact(exact) {}

  Json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (_exact && text.find_first_of(".eE") == string_t::npos) return put(big_integer(text));
    return put(v);
  }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    _key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  const std::optional<std::string>& error() const { return _error; }

 private:
  Json* place(Json value) {
    if (_stack.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[_key];  // a repeated name: the last value counts
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (_stack.size() >= MAX_NESTING_DEPTH)
      return fail("JSON nested deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
    _stack.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    _stack.pop_back();
    return true;
  }
  bool fail(std::string message) {
    if (!_error) _error = std::move(message);
    return false;
  }

  bool _exact;
  std::vector<Json*> _stack;
  string_t _key;
  std::optional<std::string> _error;
};

std::optional<Json> build(std::string_view text, bool exact, std::string* error) {
  DomBuilder builder(exact);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (ok && !builder.error()) return std::move(builder.root);
  if (error) *error = builder.error().value_or("invalid JSON");
  return std::nullopt;
}

}  // namespace

Json parse(std::string_view text) {
  std::string error;
  std::optional<Json> parsed = build(text, /*exact=*/false, &error);
  if (!parsed) throw Error("invalid_json", error);
  return std::move(*parsed);
}

Json parse(const QByteArray& bytes) {
  return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::optional<Json> try_parse(std::string_view text) { return build(text, /*exact=*/false, nullptr); }

std::optional<Json> try_parse_exact(std::string_view text) { return build(text, /*exact=*/true, nullptr); }

Json big_integer(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

std::string big_integer_digits(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

QString string_or(const Json& object, std::string_view key, const QString& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

}  // namespace pv::json
