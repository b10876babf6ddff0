// Resource and control numbers of the utility's dialog templates.
#pragma once

// Dialog templates, string and icon resources.
#define IDD_ABOUTBOX               100
#define IDS_ABOUTBOX               101
#define IDD_NORBECK_UTILITY_DIALOG 102
#define IDR_MAINFRAME              128
// These are the three tab pages; the capture tool finds each page's widget by the object name
// "dlg" followed by this number, so a new number changes what it looks up.
#define IDD_DIALOG_CONFIG1         129
#define IDD_DIALOG_CONFIG2         130
#define IDD_DIALOG_CONFIG3         131

// Standard dialog commands.
#define IDOK       1
#define IDCANCEL   2
// Matches the -1 that ControlTemplate uses for controls without a number.
#define IDC_STATIC (-1)

// System-menu command of the About item (low four bits belong to the system).
#define IDM_ABOUTBOX 0x0010

// Main window (template 102).
#define IDC_TAB_MAIN    1000
// Control numbers are unique only within one template: 1001 is the status box here, the MCU
// version box on the system tab and the voltage level box on the power tab, so a lookup has to
// name the template, as FindControl does.
#define IDC_EDIT_STATUS 1001
#define IDC_BUTTON_SAVE 1002

// System tab (template 129).
#define IDC_EDIT_MCU_VERSION      1001
#define IDC_BUTTON_SET_WWAN       1002
#define IDC_EDIT_OS_CONTROL       1003
#define IDC_EDIT_IGNITION         1004
#define IDC_EDIT_INPUT_VOLTAGE    1005
#define IDC_COMBO_WWAN            1006
#define IDC_BUTTON_SET_WIFI       1007
#define IDC_COMBO_WWAN_WAKEUP     1008
#define IDC_COMBO_WIFI            1009
#define IDC_EDIT_WWAN             1010
#define IDC_COMBO_GPO1            1011
#define IDC_EDIT_WWAN_WAKEUP      1012
#define IDC_COMBO_GPO2            1013
#define IDC_BUTTON_SET_MDO        1014
#define IDC_EDIT_WIFI             1015
#define IDC_COMBO_GPO3            1016
#define IDC_BUTTON_GET_MDO        1017
#define IDC_COMBO_SIM_CARD        1018
#define IDC_COMBO_BOOT_MODE       1019
#define IDC_COMBO_OS_CONTROL      1020
#define IDC_BUTTON_GET_MDI        1021
#define IDC_EDIT_LAN              1022
#define IDC_COMBO_LAN             1023
#define IDC_EDIT_GPO1             1024
// The numbers on this tab are not consecutive (1025, 1027, 1037 and 1038 do not appear), so a new
// control's number must be checked against the whole list for its template.
#define IDC_EDIT_GPO2             1026
#define IDC_BUTTON_SELECT_SIM     1028
#define IDC_EDIT_GPO3             1029
#define IDC_EDIT_GPI1             1030
#define IDC_EDIT_GPI2             1031
#define IDC_EDIT_GPI3             1032
#define IDC_EDIT_SIM_CARD         1033
#define IDC_BUTTON_SET_BOOT_MODE  1034
#define IDC_BUTTON_SET_OS_CONTROL 1035
#define IDC_BUTTON_SET_LAN        1036
#define IDC_BUTTON_UPDATE         1039
#define IDC_EDIT_BIOS_VERSION     1040

// Power tab (template 130).
#define IDC_EDIT_VOLTAGE_LEVEL    1001
#define IDC_BUTTON_SET_VOLTAGE    1002
#define IDC_EDIT_POWER_TYPE       1003
#define IDC_EDIT_DELAY_OFF        1004
#define IDC_EDIT_POWER_OFF        1005
#define IDC_COMBO_VOLTAGE_LEVEL   1006
#define IDC_BUTTON_GET_POWER_TYPE 1007
#define IDC_COMBO_DELAY_OFF       1008
#define IDC_COMBO_POWER_OFF       1009
#define IDC_EDIT_DELAY_ON         1010
#define IDC_COMBO_DELAY_ON        1011
#define IDC_EDIT_POWER_ON         1012
#define IDC_COMBO_POWER_ON        1013
#define IDC_BUTTON_SET_DELAY      1014
#define IDC_EDIT_ALARM            1015
#define IDC_COMBO_ALARM           1016
#define IDC_BUTTON_SET_RTC        1017
#define IDC_EDIT_ALARM_HOUR       1022
#define IDC_COMBO_ALARM_HOUR      1023
#define IDC_EDIT_ALARM_MIN        1024
#define IDC_COMBO_ALARM_MIN       1025
#define IDC_EDIT_ALARM_SEC        1026
#define IDC_COMBO_ALARM_SEC       1027
#define IDC_BUTTON_SET_ALARM      1028

// Event log tab (template 131).
#define IDC_LIST_SHUTDOWN 1037
#define IDC_LIST_ALARM    1038
