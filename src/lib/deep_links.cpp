// Deep links are not routed yet: links and second launches are accepted and dropped.
#include "lib/deep_links.hpp"

namespace pelora {

host::Result<void> register_deep_links(host::AppHandle&) { return {}; }

void on_second_instance(host::AppHandle&, const std::vector<std::string>&, const std::string&) {}

}  // namespace pelora
