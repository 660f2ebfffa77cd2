@echo off
rem Converts every TGA picture of a folder into a QIV file beside it, with
rem NAME_a.tga as the mask of NAME.tga where both are there, and checks the
rem closing line of each report (qivconv's exit status is always 1).
rem   convert-folder.bat [folder]     (default: the current folder)
rem Exit status 0 when every picture was converted, 1 otherwise.
setlocal
set "folder=%~1"
if "%folder%"=="" set "folder=."
set "tool=%~dp0qivconv.exe"
set failed=0
if not exist "%folder%\" (
  echo no such folder: %folder%
  exit /b 1
)
pushd "%folder%"
for %%F in (*.tga) do call :one "%%~fF"
popd
exit /b %failed%

:one
rem A mask is converted with its picture, not on its own.
set "isMask="
for %%G in (*.tga) do if /i "%%~dpnG_a.tga"=="%~f1" set "isMask=1"
if defined isMask exit /b 0
set "masktype=<NOONE>"
set "mask=#"
if exist "%~dpn1_a.tga" set "masktype=TGA"
if exist "%~dpn1_a.tga" set "mask=#%~dpn1_a.tga"
"%tool%" 0 0 "%~dpn1.qiv" TGA "#%~f1" "%masktype%" "%mask%" 0 | findstr /b /c:" DONE: Convert Successful!" >nul
if errorlevel 1 goto notConverted
echo converted: %~nx1
exit /b 0
:notConverted
echo not converted: %~f1
set failed=1
exit /b 0
