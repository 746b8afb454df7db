// The control's resources, shared by jme_ie.rc and the code.
#pragma once

#define IDS_JME_IE 1
#define IDS_JME_IE_PPG 2
#define IDS_JME_IE_PPG_CAPTION 200

#define IDD_ABOUTBOX_JME_IE 1
#define IDD_PROPPAGE_JME_IE 200

#define IDB_JME_IE 1

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
