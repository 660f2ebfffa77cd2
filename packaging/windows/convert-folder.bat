@echo off
rem Converts every TGA picture of a folder into a QIV file beside it, with
rem NAME_a.tga as the mask of NAME.tga where both are there, and says which
rem were converted and which were not (qivtool's exit status tells).
rem   convert-folder.bat [folder]     (default: the current folder)
rem Exit status 0 when every picture was converted, 1 otherwise.
rem A file's name is data here: it reaches a command only through a FOR
rem variable (never expanded again) inside quotes, and never through a
rem CALL or a variable.
setlocal EnableExtensions DisableDelayedExpansion
set "folder=%~1"
if not defined folder set "folder=."
set "tool=%~dp0qivtool.exe"
set "failed=0"
if not exist "%folder%\" (
  echo no such folder: "%folder%"
  exit /b 1
)
pushd "%folder%"
for %%F in (*.tga) do (
  rem A mask is converted with its picture, not on its own.
  set "isMask="
  for %%G in (*.tga) do if /i "%%~dpnG_a.tga"=="%%~fF" set "isMask=1"
  if not defined isMask (
    if exist "%%~dpnF_a.tga" (
      "%tool%" convert --quiet "%%~fF" --mask "%%~dpnF_a.tga" -o "%%~dpnF.qiv"
    ) else (
      "%tool%" convert --quiet "%%~fF" -o "%%~dpnF.qiv"
    )
    if errorlevel 1 (
      echo not converted: "%%~fF"
      set "failed=1"
    ) else (
      echo converted: "%%~nxF"
    )
  )
)
popd
exit /b %failed%
