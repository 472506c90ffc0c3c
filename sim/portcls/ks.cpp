/*++
Module: ks.cpp (simulated platform, port class library)
    Kernel streaming on the library's filter and pin file objects: the
    property and event requests of IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT
    and IOCTL_KS_DISABLE_EVENT, pin creation, and what a close releases.
--*/
#include "portcls_internal.h"

namespace sim {
namespace pc {

namespace {

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

NTSTATUS createPin(Device* device, PIRP irp, PFILE_OBJECT file)
{
    (void)device;
    (void)file;
    return complete(irp, STATUS_NOT_IMPLEMENTED);
}

void closeFileObject(Device* device, PFILE_OBJECT file)
{
    Filter* filter = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        if (device->files.erase(file) == 0) {
            return;
        }
        filter = static_cast<Filter*>(file->FsContext);
        file->FsContext = nullptr;
    }
    if (filter != nullptr) {
        filter->port->Release();
        delete filter;
    }
}

NTSTATUS dispatchKsIoctl(Device* device, PIRP irp)
{
    (void)device;
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace pc
} // namespace sim
