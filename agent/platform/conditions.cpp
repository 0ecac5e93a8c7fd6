#include "conditions.h"

namespace vq::platform {

bool meteredByNetworkManager(uint32_t nmMetered) {
  constexpr uint32_t yes = 1, guessYes = 3;  // NM_METERED_YES, NM_METERED_GUESS_YES
  return nmMetered == yes || nmMetered == guessYes;
}

bool meteredByConnectionCost(uint32_t nlmCost) {
  // NLM_CONNECTION_COST_FIXED, _VARIABLE, _OVERDATALIMIT and _ROAMING;
  // UNRESTRICTED (1), UNKNOWN (0), CONGESTED and APPROACHINGDATALIMIT alone
  // are not a cost by use.
  constexpr uint32_t byUse = 0x2 | 0x4 | 0x10000 | 0x40000;
  return (nlmCost & byUse) != 0;
}

}  // namespace vq::platform
