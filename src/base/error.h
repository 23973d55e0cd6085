// Errors are immutable values: a user-facing text, an optional wrapped cause and an identity.
#pragma once

#include <any>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace movra {

class Error {
 public:
  // A new error with its own identity. Declare known errors once and compare with Is.
  explicit Error(std::string text);

  const std::string& Text() const { return node_->text; }
  // The error this one wraps, or nullptr.
  const Error* Cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }
  // Every wrapped or joined error, in order.
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this error or any error it wraps or joins has target's identity.
  bool Is(const Error& target) const;

  // "prefix: text", keeping this error reachable through Is.
  Error Wrap(std::string_view prefix) const;
  // An error with the given text that wraps this one (the %w of Errorf).
  Error WithText(std::string text) const;

  // Several errors as one: their texts separated by line breaks; each stays reachable.
  static Error Join(std::vector<Error> errors);

  // An error of a kind that carries a value (the response code of a refused answer, say);
  // callers get the value back with As, through any number of wrappings.
  template <typename T>
  static Error WithDetail(std::string text, T detail) {
    return Error(
        std::make_shared<const Node>(Node{std::move(text), {}, std::any(std::move(detail))}));
  }
  // The detail of type T of this error or the first error it wraps that has one, or null.
  template <typename T>
  const T* As() const {
    const std::any* d = FindDetail(typeid(T));
    return d == nullptr ? nullptr : std::any_cast<T>(d);
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error Make(std::string text, std::vector<Error> causes);
  const std::any* FindDetail(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;

  friend class ErrorBuilder;
};

// Builds an error whose text was composed elsewhere and that wraps the given causes.
class ErrorBuilder {
 public:
  static Error WithCauses(std::string text, std::vector<Error> causes) {
    return Error::Make(std::move(text), std::move(causes));
  }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline Status Ok() { return {}; }

}  // namespace movra
