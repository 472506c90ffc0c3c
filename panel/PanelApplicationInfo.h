/*
Module: PanelApplicationInfo.h
    The control panel's name and version, shown in its title bar, its About
    window and its tray icon's tooltip, and used for its settings file.
*/
#pragma once

inline constexpr const char* kApplicationName = "Kolv Ivu Panel";
inline constexpr const char* kApplicationVersion = "1.6.0.0";
