"""A whole download in-process: the import, the connect, the erase, the program and verify of each
page and last the page-0 checksum word, in the one order the library is safe in."""

from __future__ import annotations

import datetime
import hashlib
import logging
import os
import time
import uuid
from typing import Callable, Optional

from quillmark import _vocab
from quillmark._library import ERASE_DONE, PAGE0_KEPT, ImportInfo, Status, StrPath
from quillmark._link import LinkError, _Link, _looks_like_port
from quillmark._results import (EXIT_ABORTED, EXIT_CHECKSUM_FAILED, EXIT_ERASE_FAILED,
                                EXIT_IMPORT_REFUSED, EXIT_NO_TARGET, EXIT_PROGRAM_FAILED,
                                EXIT_TARGET_COMMAND_FAILED, Result, UsageError,
                                result_word)

log = logging.getLogger("quillmark")

FLASH_LIMIT = 0x20000
CHECKSUM_CHOICES = {name: index for index, name in enumerate(_vocab.CHECKSUMS)}
# The statuses of a page whose checksum on the target differs from the image's.
_MISMATCH_STATUSES = ("CS Error", "Page 0 CS error")

RECIPE_IN_PROCESS = ("the recipe %s is followed by quillmark.flash(recipe=...), not in-process: "
                     "a recipe's firmware may be any format the tool reads, its per-unit data "
                     "takes the station's counter and its run is recorded, and Session.flash "
                     "downloads Intel HEX alone and records nothing")

# progress(page, pages, phase): phase is "erase", "program" or "checksum"; page 0 comes when the
# phase's first page starts, page == pages when its last is done. False stops the download.
ProgressCallback = Callable[[int, int, str], Optional[bool]]


def _version() -> str:
    import quillmark

    return quillmark.__version__


def _utc_now() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


class _Stop(Exception):
    """The download stops at `step` with `exit_code`."""

    def __init__(self, exit_code: int, step: str, message: str,
                 status: Optional[Status] = None) -> None:
        super().__init__(message)
        self.exit_code = exit_code
        self.step = step
        self.message = message
        self.status = status


class Session(_Link):
    """One dongle, opened on entering and always closed on leaving:

        with Session() as session:            # the first free dongle
            result = session.flash("ecu.hex")

    dongle: a USB serial ("81819788") or port path ("1-2.3") for the usb backend; None leaves
    the choice to ORVEL_DONGLE_SERIAL and ORVEL_DONGLE_PORT. notices: "log" sends the library's
    notices to logging.getLogger("quillmark") at WARNING (with descriptor 2 taken over during
    each call, see _Notices); "stderr" leaves them where the library writes them.

    The library keeps one link per process: one Session at a time, on one thread."""

    # -- the download ----------------------------------------------------------------------

    def flash(self, path: Optional[StrPath] = None, checksum: str = "calc",
              progress: Optional[ProgressCallback] = None, *, nad: Optional[int] = None,
              recipe: Optional[StrPath] = None) -> Result:
        """Downloads the Intel HEX file `path`: import, connect (unless connect() came first),
        erase, program and verify each page, and last the page-0 checksum word (checksum: calc,
        dev or file), which is written only once every page is programmed and verified.

        A failure is a Result (ok false, exit code, failed_step, message, cause) as the tool
        gives it; progress(page, pages, phase) is called when each phase starts (page 0) and
        after each page, and stops the download, with nothing more written, by returning False
        (result "aborted") or by raising (raised again once the link is left clean). Ctrl-C
        stops the wait under way the same way and KeyboardInterrupt is raised after it.

        recipe: refused (UsageError), with nothing touched. A recipe is the line's lock and is
        followed whole or not at all: its firmware may be any format the tool reads, its
        per-unit data takes the station's counter (shared with every process of a gang) and its
        run is recorded with the recipe's name and hash; this download reads Intel HEX, patches
        nothing and records nothing. quillmark.flash(recipe=...) follows it."""
        if recipe is not None:
            raise UsageError(RECIPE_IN_PROCESS % os.fspath(recipe), 2)
        if path is None:
            raise ValueError("flash needs the Intel HEX file to download")
        if checksum not in CHECKSUM_CHOICES:
            raise ValueError("checksum is calc, dev or file, not %r" % (checksum,))
        started = time.monotonic()
        name = os.fspath(path)
        result = Result(result="ok", exit_code=0, run_id=str(uuid.uuid4()), time=_utc_now(),
                        command="flash", hex_file=name, checksum=checksum,
                        library=self.lib.dll_info(), tool="quillmark.core " + _version(),
                        dongle_serial=None if self.dongle is None or _looks_like_port(self.dongle)
                        else self.dongle,
                        dongle_port=self.dongle if self.dongle and _looks_like_port(self.dongle)
                        else None)
        result.record = None
        raised: Optional[BaseException] = None
        with self._interruptible():
            try:
                self._download(name, checksum, progress, nad, result)
            except _Stop as stop:
                result.exit_code = EXIT_ABORTED if self._interrupted else stop.exit_code
                result.result = result_word(result.exit_code)
                result.failed_step = stop.step
                result.message = stop.message
                if stop.status is not None and result.exit_code in (
                        EXIT_NO_TARGET, EXIT_ERASE_FAILED, EXIT_PROGRAM_FAILED,
                        EXIT_CHECKSUM_FAILED, EXIT_TARGET_COMMAND_FAILED):
                    result.cause = ("verify mismatch" if stop.status.text in _MISMATCH_STATUSES
                                    else "target silent")
                log.warning("%s", stop.message)
            except _ProgressRaised as error:
                raised = error.error
                result.exit_code = EXIT_ABORTED
                result.result = result_word(EXIT_ABORTED)
                result.failed_step = error.step
                result.message = "stopped by the progress callback: %r" % (error.error,)
            finally:
                result.duration_s = round(time.monotonic() - started, 3)
            if raised is not None:
                raise raised
        return result

    def _step(self, step: str, progress: Optional[ProgressCallback], page: int, pages: int,
              phase: str) -> None:
        if self._interrupted or self._stop_requested:
            raise _Stop(EXIT_ABORTED, step, "Aborted")
        if progress is None:
            return
        try:
            answer = progress(page, pages, phase)
        except BaseException as error:
            raise _ProgressRaised(error, step) from error
        if answer is False:
            raise _Stop(EXIT_ABORTED, step, "stopped by the progress callback")

    def _download(self, path: str, checksum: str, progress: Optional[ProgressCallback],
                  nad: Optional[int], result: Result) -> None:
        # The file first: one that cannot be read or is refused never reaches the target.
        log.info("Import HEX Data...")
        try:
            digest = hashlib.sha256()
            with open(path, "rb") as firmware:
                for chunk in iter(lambda: firmware.read(1 << 16), b""):
                    digest.update(chunk)
            result.hex_sha256 = digest.hexdigest()
        except OSError as error:
            raise _Stop(EXIT_IMPORT_REFUSED, "import",
                        "cannot read %s: %s" % (path, error.strerror or error)) from None
        if "\0" in path:
            raise _Stop(EXIT_IMPORT_REFUSED, "import", "a path holds no zero byte")
        result.input_format = "Intel HEX"
        status = self._run(self.lib.import_hex, path)
        if not status.ok:
            notices = self._notices.lines() if self._notices else []
            raise _Stop(EXIT_IMPORT_REFUSED, "import",
                        " ".join(notices) or self._why(status), status)
        figures: ImportInfo = self._run(self.lib.import_info)
        result.imported_bytes = figures.imported_bytes
        result.pages = figures.pages
        result.highest_address = figures.highest_address
        log.info("%d bytes imported from file, %d pages to erase", figures.imported_bytes,
                 figures.pages)
        if figures.imported_bytes == 0 or figures.pages == 0:
            raise _Stop(EXIT_IMPORT_REFUSED, "import", "No data in HEX-file")
        if figures.highest_address >= FLASH_LIMIT:
            raise _Stop(EXIT_IMPORT_REFUSED, "range check",
                        "Address in HEX-file out of range, file value 0x%X exceeds 0x%X limit"
                        % (figures.highest_address, FLASH_LIMIT))

        self._step("connect", None, 0, 0, "")
        try:
            if self._connection is None or nad is not None:
                self.connect(nad)
            if self._identity is None:
                try:
                    self.identify(quiet=True)
                except LinkError as error:
                    if error.exit_code == EXIT_ABORTED:
                        raise
                    log.info("Target identification not read")
        except LinkError as error:
            raise _Stop(error.exit_code or EXIT_NO_TARGET, error.step, error.message,
                        error.status) from None
        assert self._connection is not None
        result.variant = self._connection.variant
        result.nad = self._connection.nad
        result.dongle = self._connection.dongle
        if self._identity is not None:
            result.target_supplier = "%04X" % self._identity.supplier
            result.target_function = "%04X" % self._identity.function
            result.target_variant = "%02X" % self._identity.variant
            result.target_serial = self._identity.serial_text

        # The import's figures are what arms the erase: GetImportInfo sets the pages to erase,
        # and nothing may be programmed until each of them is.
        pages = figures.pages
        log.info("Erasing %d pages of 2k bytes each...", pages)
        erased = 0
        self._step("erase", progress, 0, pages, "erase")
        for _ in range(pages + 1):
            if erased >= pages:
                break
            status, count = self._run(self.lib.page_erase)
            if status.result == ERASE_DONE:
                break
            if not status.ok:
                raise _Stop(self._aborted_or(EXIT_ERASE_FAILED), "erase", self._why(status),
                            status)
            erased += count
            self._step("erase", progress, min(erased, pages), pages, "erase")
        if erased < pages:
            raise _Stop(EXIT_ERASE_FAILED, "erase",
                        "%d of %d pages erased" % (erased, pages))
        log.info("Erasing complete")

        log.info("Programming %d bytes...", figures.imported_bytes)
        self._step("program", progress, 0, pages, "program")
        for page in range(1, pages + 1):
            status, all_erased = self._run(self.lib.page_write)
            if not status.ok:
                # Never the page-0 word after this: it would make a half-written image valid.
                raise _Stop(self._aborted_or(EXIT_PROGRAM_FAILED), "program", self._why(status),
                            status)
            self._step("program" if page < pages else "checksum", progress, page, pages,
                       "program")
        log.info("Page Programm and Verify complete")

        log.info("Writing Checksum")
        self._step("checksum", progress, 0, 1, "checksum")
        status = self._run(self.lib.write_crc, CHECKSUM_CHOICES[checksum])
        if status.result == PAGE0_KEPT:
            result.page0_kept = True
            log.info("Page 0 not in file, its checksum word kept")
        elif not status.ok:
            raise _Stop(self._aborted_or(EXIT_CHECKSUM_FAILED), "checksum", self._why(status),
                        status)
        else:
            result.page0_kept = False
            log.info("Writing Checksum ok")
        if progress is not None:
            try:
                progress(1, 1, "checksum")
            except BaseException as error:
                raise _ProgressRaised(error, "checksum") from error


class _ProgressRaised(Exception):
    def __init__(self, error: BaseException, step: str) -> None:
        super().__init__(str(error))
        self.error = error
        self.step = step
