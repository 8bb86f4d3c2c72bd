// Identifiers of the data source's resources.
#pragma once

#define IDD_SETTINGS 100
#define IDD_PROGRESS 101

#define IDC_MODE 1001
#define IDC_DEPTH 1002
#define IDC_RESOLUTION 1003
#define IDC_LEFT 1004
#define IDC_TOP 1005
#define IDC_WIDTH 1006
#define IDC_HEIGHT 1007
#define IDC_PROGRESS_TEXT 1010
