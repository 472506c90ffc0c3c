/*++
Module: StdUnknown.cpp (Windows build, WaveRT driver)
    The members of the kernel's CUnknown that the platform's stdunk.h
    declares and the driver kit's static library would provide: a reference
    count and a controlling IUnknown (the outer object, or the object's own
    non-delegating IUnknown, whose three methods sit where IUnknown's do).
    The last release deletes the object with its class's operator delete.
--*/
#include <portcls.h>
#include <stdunk.h>

CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_ref_count(0), m_outer_unknown(pUnknownOuter)
{
    if (m_outer_unknown == NULL)
        m_outer_unknown = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(this));
}

CUnknown::~CUnknown() {}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&m_ref_count); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_ref_count);
    if (count == 0) {
        delete this;
        return 0;
    }
    return (ULONG)count;
}

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid)
{
    if (IsEqualGUID(rIID, IID_IUnknown)) {
        *ppVoid = static_cast<PVOID>(static_cast<INonDelegatingUnknown*>(this));
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppVoid = NULL;
    return STATUS_INVALID_PARAMETER;
}
