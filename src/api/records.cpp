/*
 * Defines the error object that stands for a missing serial assertion, and answers the assertion's
 * named accessors through one shared lookup in its header map.
 */
#include "api/records.hpp"

namespace vesk::api {

const base::Error ErrNoSerial("snapd: no serial assertion yet");

namespace {

// Uses find because operator[] is not available on a const map.
std::string header(const std::map<std::string, std::string>& headers, const std::string& key) {
  const auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

std::string SerialAssertion::Serial() const {
  return header(Headers, "serial");
}
std::string SerialAssertion::BrandID() const {
  return header(Headers, "brand-id");
}
std::string SerialAssertion::Model() const {
  return header(Headers, "model");
}

}  // namespace vesk::api
