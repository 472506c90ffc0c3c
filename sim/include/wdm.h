/*++
Module: wdm.h (simulated platform)
    What a kernel-mode driver source includes: the basic types and the kernel
    primitives of the simulated machine, then the I/O manager's part.
--*/
#pragma once

#include <driverspecs.h>
#include <ntdef.h>

#include <wdm/ke.h>
#include <wdm/pool.h>
#include <wdm/registry.h>
#include <wdm/rtl.h>

// ---- I/O manager, Plug and Play and power (wdm/io.h) go here ----
#include <wdm/io.h>
#include <wdm/dma.h>
