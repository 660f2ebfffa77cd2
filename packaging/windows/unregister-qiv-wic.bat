@echo off
rem Unregisters the QIV decoder (qiv_wic.dll, beside this file) from Windows
rem Imaging Component, for every user and for you.
regsvr32 /u "%~dp0qiv_wic.dll"
