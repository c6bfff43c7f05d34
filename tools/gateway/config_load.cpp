// The configuration as the gateway loads it: the file read by config.cpp,
// with every tag address checked (and its gate type chosen) by the driver
// itself, through a channel that needs no open port.
#include "config.h"
#include "driver.h"
#include "gate_value.h"

namespace gw {

namespace {

template <typename Load>
bool WithDriverParser(KivMainFn entry, const Load& load) {
  DriverChannel parser_channel(entry, 0);  // parsing needs no open port
  const AddressParser parser = [&](const std::string& text, int count, PlcAddress* parsed, int32_t* gate_type,
                                   std::string* message) {
    ParsedGate gate;
    // The first call parses the address; its gate type may not fit it.
    parser_channel.Parse(text, -1, count, &gate);
    const int32_t type = hltools::NaturalType(gate.address);
    if (parser_channel.Parse(text, type, count, &gate) != KIV_OK) {
      *message = parser_channel.message();
      if (message->empty()) *message = "refused by the driver";
      return false;
    }
    *parsed = gate.address;
    *gate_type = type;
    return true;
  };
  return load(parser);
}

}  // namespace

bool LoadGatewayConfig(const std::string& path, KivMainFn entry, GatewayConfig* config,
                       std::vector<std::string>* errors) {
  return WithDriverParser(entry, [&](const AddressParser& parser) { return LoadConfig(path, parser, config, errors); });
}

bool ParseGatewayConfig(const std::string& text, const std::string& path, KivMainFn entry, GatewayConfig* config,
                        std::vector<std::string>* errors) {
  return WithDriverParser(entry,
                          [&](const AddressParser& parser) { return ParseConfig(text, path, parser, config, errors); });
}

}  // namespace gw
