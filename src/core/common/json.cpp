#include "core/common/json.h"

#include <vector>

#include "core/common/error.h"

namespace pv::json {

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error("invalid_json", e.what());
  }
}

Json parse(const QByteArray& bytes) {
  return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::optional<Json> try_parse(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {

// Builds the document like nlohmann's own DOM builder, except that an
// integer too large for 64 bits keeps its digits.
class ExactDomBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (text.find_first_of(".eE") == string_t::npos) return put(big_integer(text));
    return put(v);
  }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t& v) override { return put(Json::binary(v)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    _key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    _failed = true;
    return false;
  }
  bool failed() const { return _failed; }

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
    _stack.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    _stack.pop_back();
    return true;
  }

  std::vector<Json*> _stack;
  string_t _key;
  bool _failed = false;
};

}  // namespace

std::optional<Json> try_parse_exact(std::string_view text) {
  ExactDomBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || builder.failed()) return std::nullopt;
  return std::move(builder.root);
}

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
