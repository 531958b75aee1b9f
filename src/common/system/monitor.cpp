#include <common/system/monitor.h>
