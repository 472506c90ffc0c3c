/*++
Module: usbioctl.h (simulated platform)
    The internal device-control code with which a function driver hands a
    URB to the USB stack (the URB travels in Argument1 of the next stack
    location).
--*/
#pragma once

#define FILE_DEVICE_USB 0x00000022  // FILE_DEVICE_UNKNOWN
#define USB_SUBMIT_URB  0

// CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_SUBMIT_URB ((FILE_DEVICE_USB << 16) | (0 << 14) | (USB_SUBMIT_URB << 2) | 3)
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003, "submit URB code");
