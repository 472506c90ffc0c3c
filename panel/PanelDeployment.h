/*
Module: PanelDeployment.h
    Deployment settings of the control panel, kept in one place.
*/
#pragma once

// The maker's support page, opened by the link of the About window.
inline constexpr const char* kSupportPageAddress = "https://www.example.com/support";
