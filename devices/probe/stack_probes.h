// The storage-stack probes and map filters that the map loader and the probe refresh call.
#pragma once

#include "devices/probe/component_filters.h"
#include "devices/probe/dm_probe.h"
#include "devices/probe/lvm_probe.h"
#include "devices/probe/md_probe.h"
#include "devices/probe/multipath_probe.h"
