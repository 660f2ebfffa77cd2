@echo off
rem Registers the QIV decoder (qiv_wic.dll, beside this file) with Windows
rem Imaging Component: Explorer's thumbnails and previews, Photos and every
rem WIC program then open QIV files. Run as an administrator, it is
rem registered for every user; else for you alone.
regsvr32 "%~dp0qiv_wic.dll"
