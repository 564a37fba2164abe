// Environment variables, handed down to the code that needs them instead of
// read from deep inside it, so tests can give their own.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace shared::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; none when it is unset.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// The process's own environment.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

// A fixed set of variables.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace shared::platform
