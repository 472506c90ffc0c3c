/*++
Module: driverspecs.h (simulated platform)
    The IRQL annotations a kernel routine's declaration carries: they tell
    a reader where the routine may run and expand to nothing. (PAGED_CODE,
    which the machine does check, is in sim/rtl.h.)
--*/
#pragma once

#define _IRQL_requires_(irql)
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_raises_(irql)
#define _IRQL_requires_same_
#define _IRQL_saves_
#define _IRQL_restores_
