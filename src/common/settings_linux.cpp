/*
 * Supplies the Linux source list: the environment alone, which is not strict.
 */
#include "common/settings.h"

namespace valdry {

std::vector<SettingSource> ProcessSettingSources() { return {EnvironmentSource()}; }

}  // namespace valdry
