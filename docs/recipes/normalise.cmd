@echo off
rem Every .pcx file below this folder but out\ into the same path under
rem out\; prints "name: reason" for each file vem failed on. vem.exe is the
rem one beside this file, else the one on PATH. Status 0 when vem succeeded
rem on every file, 1 otherwise. Run it from the folder of the pictures:
rem   C:\pictures> C:\vem\normalise.cmd
setlocal EnableExtensions DisableDelayedExpansion
set "vem=%~dp0vem.exe"
if not exist "%vem%" set "vem=vem.exe"
set "top=%CD%"
if not "%top:~-1%"=="\" set "top=%top%\"
set "log=%TEMP%\vem-%RANDOM%%RANDOM%.txt"
set failed=0
rem Names beyond ASCII, as vem prints them: UTF-8 while this runs.
for /f "tokens=2 delims=:." %%C in ('chcp') do set "codepage=%%C"
chcp 65001 >nul
rem The length of top, to cut it off each full path.
set len=0
:length
call set "c=%%top:~%len%,1%%"
if defined c set /a len+=1 & goto length
for /r %%F in (*.pcx) do (
  set "f=%%F"
  if /i "%%~xF"==".pcx" call :one
)
del "%log%" 2>nul
chcp %codepage% >nul
exit /b %failed%

:one
call set "rel=%%f:~%len%%%"
if /i "%rel:~0,4%"=="out\" exit /b
for %%D in ("out\%rel%") do if not exist "%%~dpD" mkdir "%%~dpD"
"%vem%" "%rel%" "out\%rel%" >"%log%"
if errorlevel 1 if not errorlevel 2 exit /b
set failed=1
set "last="
for /f "usebackq delims=" %%L in ("%log%") do set "last=%%L"
for %%A in ("%rel%: %last%") do echo %%~A
exit /b
