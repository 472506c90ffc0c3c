/*++
Module: wdm.h (simulated platform)
    What a kernel-mode driver source includes: the basic types and the kernel
    primitives of the simulated machine, then the I/O manager's part.
--*/
#pragma once

#include <driverspecs.h>
#include <ntdef.h>

#include <sim/ke.h>
#include <sim/pool.h>
#include <sim/registry.h>
#include <sim/rtl.h>

// ---- I/O manager, Plug and Play and power (sim/io.h) go here ----
#include <sim/io.h>
#include <sim/dma.h>
