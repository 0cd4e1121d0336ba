#pragma once

// The road's cloud stand-in as its owner drives it through its control port: its state, and
// the host's device made a device of the seeded account. Used by the road tests in the network
// namespace of TestNetwork.h, with the stand-in RoadHost started.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace zarn::host_test {

// The account the stand-in seeds at its start, and its signalling address as the README runs it.
inline constexpr const char* kRoadAccount = "user@zarn.test";
inline constexpr const char* kRoadCloudAddress = "127.0.0.1:8000";

// The stand-in's state dump; null when it did not answer.
nlohmann::json CloudState();

// Polls the stand-in's state until `found` gives a value; empty after 30 s.
std::string WaitForCloud(const std::function<std::string(const nlohmann::json&)>& found);

// The device the host signed on as, once the stand-in shows it online; empty after 30 s.
std::string OnlineDevice();

// The device configuration `config` (an encoded ConnectDeviceConfig) pushed to `device` as its
// owner's team sets it; false when the stand-in refused it.
bool PushDeviceConfig(const std::string& device, const std::string& config);

// The device the host signed on as, made a device of kRoadAccount the way its owner does: an
// invite of the account, redeemed by the device. Its id; empty when that failed.
std::string AuthoriseDeviceForTheAccount();

}  // namespace zarn::host_test
