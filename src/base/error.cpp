/*
 * Builds immutable error trees and searches them. Wrap, WithText and Join go through Make, which
 * creates a fresh node holding the earlier errors as causes, so the result has its own identity
 * and the old ones stay reachable. Is and FindDetail walk the tree depth first, a node before its
 * causes.
 */
#include "base/error.h"

namespace movra {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error Error::Make(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), {}}));
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) {
    return true;
  }
  for (const Error& c : node_->causes) {
    if (c.Is(target)) {
      return true;
    }
  }
  return false;
}

const std::any* Error::FindDetail(const std::type_info& type) const {
  if (node_->detail.has_value() && node_->detail.type() == type) {
    return &node_->detail;
  }
  for (const Error& c : node_->causes) {
    if (const std::any* d = c.FindDetail(type)) {
      return d;
    }
  }
  return nullptr;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + Text().size());
  text.append(prefix).append(": ").append(Text());
  return Make(std::move(text), {*this});
}

Error Error::WithText(std::string text) const { return Make(std::move(text), {*this}); }

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) {
      text.push_back('\n');
    }
    text.append(errors[i].Text());
  }
  // The text must be complete by now, since errors is moved from here.
  return Make(std::move(text), std::move(errors));
}

}  // namespace movra
