// The page's English and Korean text tables and their lookup. Every text the page shows comes
// from here, apart from a few fixed literals (the version label's "v", units, console lines).

export const en = {
  'common.cancel': 'Cancel',
  'common.confirm': 'OK',

  'app.title': 'Quarnel',
  'app.tabLoad': '1. Load',
  'app.tabConfigure': '2. Configure',
  'app.tabExport': '3. Export',

  'update.checking': 'Checking for updates...',
  'update.available': 'Update available: v{version}',
  'update.downloading': 'Downloading... {percent}%',
  'update.downloadingIndeterminate': 'Downloading...',
  'update.installing': 'Installing...',
  'update.restartPrompt': 'Update complete. Restart now?',
  'update.restart': 'Restart',
  'update.error': 'Update failed: {message}',
  'update.networkError': 'Unable to check for updates — no network connection',

  'folder.title': 'Load Recording Session',
  'folder.desc':
    'Select the session folder (e.g. 5C7D56C5) from your X_LIVE recording (WING / X32).',
  'folder.windowsHint':
    'On Windows, files may not be visible in the folder picker — this is normal.',
  'folder.mode64ch': '64-Channel Mode (2 SD Cards)',
  'folder.sd1Label': 'SD Card 1 (Ch 1-32)',
  'folder.recordingFolder': 'Recording Folder',
  'folder.sd2Label': 'SD Card 2 (Ch 33-64)',
  'folder.placeholder': 'Select folder...',
  'folder.browse': 'Browse',
  'folder.loading': 'Loading...',
  'folder.loadSession': 'Load Session',
  'folder.error64ch': '64-channel recording detected. Please also select the SD Card 2 folder.',
  'folder.errorSd2First':
    'This folder is SD Card 2 (Ch 33-64). Please select the SD Card 1 folder first.',
  'folder.errorSwapped':
    'SD1 and SD2 folders appear to be swapped. The folder in the SD1 slot is actually SD Card 2 (Ch 33-64). Please swap them and load again.',
  'folder.fileMismatch': 'WAV file count differs from SE_LOG.BIN record. Files may be missing.',
  'folder.errorSameFolder':
    'SD1 and SD2 are the same folder: {folder}. Please select the SD Card 2 folder for SD2.',
  'folder.errorBothCard1':
    'The SD2 folder is also SD Card 1 (Ch 1-32): {folder}. Please select the SD Card 2 folder for SD2.',

  'tracks.importCsv': 'Import CSV',
  'tracks.loadPreset': 'Load Preset',
  'tracks.savePreset': 'Save Preset',
  'tracks.selectAll': 'Select All',
  'tracks.deselectAll': 'Deselect All',
  'tracks.disableEmpty': 'Disable Empty',
  'tracks.waveformLoading': 'Waiting for waveform analysis…',
  'tracks.countToExport': '{count} tracks to export',
  'tracks.colCh': 'Ch',
  'tracks.colName': 'Track Name',
  'tracks.colMode': 'Mode',
  'tracks.colPreview': 'PREVIEW',
  'tracks.colWaveform': 'Waveform',
  'tracks.back': 'Back',
  'tracks.exportButton': 'Export {count} Track(s)',
  'tracks.csvFailed': 'CSV import failed: {error}',
  'tracks.presetSaveFailed': 'Save preset failed: {error}',
  'tracks.presetLoadFailed': 'Load preset failed: {error}',
  'tracks.sdInfo': 'SD1: {sd1} file(s)',
  'tracks.sdInfoWithSd2': 'SD1: {sd1} file(s) | SD2: {sd2} file(s)',

  'track.namePlaceholder': 'Track name...',
  'track.mono': 'Mono',
  'track.stereo': 'Stereo',

  'export.completeTitle': 'Export Complete',
  'export.completeMsg': '{count} file(s) exported to:',
  'export.openFolder': 'Open Folder',
  'export.backToConfigure': 'Back to Configure',
  'export.newSession': 'New Session',
  'export.title': 'Export Tracks',
  'export.outputFolder': 'Output Folder',
  'export.outputPlaceholder': 'Select output folder...',
  'export.browse': 'Browse',
  'export.fileSuffix': 'File Suffix',
  'export.suffixNone': 'None',
  'export.suffixDate': 'Date ({date})',
  'export.suffixCustom': 'Custom',
  'export.suffixPlaceholder': 'Enter suffix...',
  'export.bitDepth': 'Output Format',
  'export.bitDepth24': '24-bit PCM (Recommended)',
  'export.bitDepth24Hint': 'Safe in Logic Pro, Pro Tools, Ableton. 25% smaller files',
  'export.bitDepthFloat32': '32-bit float',
  'export.bitDepthFloat32Hint': 'Preserves full dynamic range',
  'export.bitDepthInt32': '32-bit int (preserve source)',
  'export.bitDepthInt32Hint': '⚠️ Causes L/R channel swap in Logic Pro',
  'export.preview': 'Preview:',
  'export.back': 'Back',
  'export.exporting': 'Exporting...',
  'export.startExport': 'Start Export',
  'export.overwriteConfirm':
    'The following files already exist and will be overwritten:\n\n{files}\n\nContinue?',
  'export.overwriteTitle': 'Overwrite Files?',
  'export.exportFailed': 'Export failed: {error}',
  'export.noName': 'Track on channel {channel} has no name',
  'export.blankName': 'Track on channel {channel} has a name of only white space',
  'export.openFailed': 'Could not open folder: {error}',
  'export.snapshotsLabel': 'Snapshots',
  'export.snapshotSave': 'Save current settings',
  'export.snapshotEmpty': 'No saved snapshots',
  'export.snapshotSelectPlaceholder': '— Select —',
  'export.snapshotRename': 'Rename',
  'export.snapshotDelete': 'Delete',
  'export.snapshotNamePrompt': 'Snapshot name',
  'export.snapshotNewNamePrompt': 'New name',
  'export.snapshotOverwriteTitle': 'Overwrite snapshot',
  'export.snapshotOverwriteMsg': 'Snapshot "{name}" already exists. Overwrite?',
  'export.snapshotDeleteTitle': 'Delete snapshot',
  'export.snapshotDeleteMsg': 'Delete snapshot "{name}"?',
  'export.snapshotNoRange': 'No range is set.',

  'waveform.refChannel': 'Reference Channel:',
  'waveform.generating': 'Generating...',
  'waveform.refresh': 'Refresh',
  'waveform.generate': 'Generate Waveform',
  'waveform.start': 'Start:',
  'waveform.end': 'End:',
  'waveform.duration': 'Duration: {time}',
  'waveform.stop': '■ Stop',
  'waveform.play': '▶ Play',
  'waveform.playTooltip': 'Play / Stop at playhead position (Space)',
  'waveform.resetRange': 'Reset Range',
  'waveform.peakLoading': 'Checking waveform cache...',
  'waveform.peakComputing': 'Analyzing waveform... {percent}%',
  'waveform.peakCacheHit': 'Waveform cache loaded',
  'waveform.peakReady': 'Waveform ready',
  'waveform.snapStart': '⇥ Snap',
  'waveform.snapStartTooltip':
    'Move the start handle to the first frame above -40 dB (real signal onset)',
  'waveform.snapEnd': 'Snap ⇤',
  'waveform.snapEndTooltip':
    'Move the end handle to the last frame above -40 dB (real signal offset)',
  'waveform.goStart': 'Scroll to Start',
  'waveform.goStartTooltip': 'Scroll the view to the range start (selection unchanged)',
  'waveform.goEnd': 'Scroll to End',
  'waveform.goEndTooltip': 'Scroll the view to the range end (selection unchanged)',
  'waveform.fitSelection': 'Fit Selection',
  'waveform.tagSegments': 'Tag Segments',
  'waveform.resetZoom': 'Reset Zoom',
  'waveform.placeholder':
    'Select a reference channel and click "Generate Waveform" to visualize the recording and select an export range.',
};

export const ko = {
  'common.cancel': '취소',
  'common.confirm': '확인',

  'app.title': 'Quarnel',
  'app.tabLoad': '1. 불러오기',
  'app.tabConfigure': '2. 설정',
  'app.tabExport': '3. 내보내기',

  'update.checking': '업데이트 확인 중...',
  'update.available': '업데이트 있음: v{version}',
  'update.downloading': '다운로드 중... {percent}%',
  'update.downloadingIndeterminate': '다운로드 중...',
  'update.installing': '설치 중...',
  'update.restartPrompt': '업데이트 완료. 지금 재시작할까요?',
  'update.restart': '재시작',
  'update.error': '업데이트 실패: {message}',
  'update.networkError': '네트워크 연결이 되지 않아 업데이트를 확인할 수 없습니다',

  'folder.title': '녹음 세션 불러오기',
  'folder.desc': 'X_LIVE로 녹음한(WING / X32) 세션 폴더(예: 5C7D56C5)를 선택하세요.',
  'folder.windowsHint': 'Windows에서는 폴더 선택 창에 파일이 보이지 않을 수 있습니다. 정상입니다.',
  'folder.mode64ch': '64채널 모드 (SD 카드 2장)',
  'folder.sd1Label': 'SD Card 1 (Ch 1-32)',
  'folder.recordingFolder': '녹음 폴더',
  'folder.sd2Label': 'SD Card 2 (Ch 33-64)',
  'folder.placeholder': '폴더를 선택하세요...',
  'folder.browse': '찾아보기',
  'folder.loading': '불러오는 중...',
  'folder.loadSession': '세션 불러오기',
  'folder.error64ch': '64ch 녹음이 감지되었습니다. SD Card 2 폴더도 선택해주세요.',
  'folder.errorSd2First':
    '이 폴더는 SD Card 2 (Ch 33-64) 입니다. SD Card 1 폴더를 먼저 선택해주세요.',
  'folder.errorSwapped':
    'SD1과 SD2 폴더가 바뀌었습니다. SD1 슬롯의 폴더가 실제로는 SD Card 2 (Ch 33-64) 입니다. 두 폴더를 바꿔서 다시 불러오세요.',
  'folder.fileMismatch': 'WAV 파일 수가 SE_LOG.BIN 기록과 다릅니다. 파일이 누락되었을 수 있습니다.',
  'folder.errorSameFolder':
    'SD1과 SD2가 같은 폴더입니다: {folder}. SD2에는 SD Card 2 폴더를 선택해주세요.',
  'folder.errorBothCard1':
    'SD2 폴더도 SD Card 1 (Ch 1-32) 입니다: {folder}. SD2에는 SD Card 2 폴더를 선택해주세요.',

  'tracks.importCsv': 'CSV 가져오기',
  'tracks.loadPreset': '프리셋 불러오기',
  'tracks.savePreset': '프리셋 저장',
  'tracks.selectAll': '모두 선택',
  'tracks.deselectAll': '모두 해제',
  'tracks.disableEmpty': '빈 트랙 끄기',
  'tracks.waveformLoading': '파형 분석을 기다리는 중…',
  'tracks.countToExport': '{count}개 트랙 내보내기',
  'tracks.colCh': 'Ch',
  'tracks.colName': '트랙 이름',
  'tracks.colMode': '모드',
  'tracks.colPreview': '미리듣기',
  'tracks.colWaveform': '파형',
  'tracks.back': '뒤로',
  'tracks.exportButton': '{count}개 트랙 내보내기',
  'tracks.csvFailed': 'CSV 가져오기 실패: {error}',
  'tracks.presetSaveFailed': '프리셋 저장 실패: {error}',
  'tracks.presetLoadFailed': '프리셋 불러오기 실패: {error}',
  'tracks.sdInfo': 'SD1: {sd1}개 파일',
  'tracks.sdInfoWithSd2': 'SD1: {sd1}개 파일 | SD2: {sd2}개 파일',

  'track.namePlaceholder': '트랙 이름...',
  'track.mono': '모노',
  'track.stereo': '스테레오',

  'export.completeTitle': '내보내기 완료',
  'export.completeMsg': '{count}개 파일이 내보내졌습니다:',
  'export.openFolder': '폴더 열기',
  'export.backToConfigure': '설정으로 돌아가기',
  'export.newSession': '새 세션',
  'export.title': '트랙 내보내기',
  'export.outputFolder': '출력 폴더',
  'export.outputPlaceholder': '출력 폴더를 선택하세요...',
  'export.browse': '찾아보기',
  'export.fileSuffix': '파일 이름 접미사',
  'export.suffixNone': '없음',
  'export.suffixDate': '날짜 ({date})',
  'export.suffixCustom': '직접 입력',
  'export.suffixPlaceholder': '접미사를 입력하세요...',
  'export.bitDepth': '출력 형식',
  'export.bitDepth24': '24비트 PCM (권장)',
  'export.bitDepth24Hint':
    'Logic Pro, Pro Tools, Ableton에서 문제없이 열립니다. 파일 크기가 25% 작습니다',
  'export.bitDepthFloat32': '32-bit float',
  'export.bitDepthFloat32Hint': '다이내믹 레인지를 손실 없이 보존합니다',
  'export.bitDepthInt32': '32비트 정수 (원본 그대로)',
  'export.bitDepthInt32Hint': '⚠️ Logic Pro에서 L/R 채널이 뒤바뀝니다',
  'export.preview': '미리보기:',
  'export.back': '뒤로',
  'export.exporting': '내보내는 중...',
  'export.startExport': '내보내기 시작',
  'export.overwriteConfirm': '다음 파일이 이미 존재합니다:\n\n{files}\n\n덮어쓰시겠습니까?',
  'export.overwriteTitle': '파일을 덮어쓸까요?',
  'export.exportFailed': '내보내기 실패: {error}',
  'export.noName': '채널 {channel}의 트랙에 이름이 없습니다',
  'export.blankName': '채널 {channel}의 트랙 이름이 공백뿐입니다',
  'export.openFailed': '폴더를 열 수 없습니다: {error}',
  'export.snapshotsLabel': '스냅샷',
  'export.snapshotSave': '현재 설정 저장',
  'export.snapshotEmpty': '저장된 스냅샷 없음',
  'export.snapshotSelectPlaceholder': '— 선택 —',
  'export.snapshotRename': '이름 바꾸기',
  'export.snapshotDelete': '삭제',
  'export.snapshotNamePrompt': '스냅샷 이름',
  'export.snapshotNewNamePrompt': '새 이름',
  'export.snapshotOverwriteTitle': '스냅샷 덮어쓰기',
  'export.snapshotOverwriteMsg': '"{name}" 스냅샷이 이미 있습니다. 덮어쓸까요?',
  'export.snapshotDeleteTitle': '스냅샷 삭제',
  'export.snapshotDeleteMsg': '"{name}" 스냅샷을 삭제할까요?',
  'export.snapshotNoRange': '구간이 설정되어 있지 않습니다.',

  'waveform.refChannel': '기준 채널:',
  'waveform.generating': '생성 중...',
  'waveform.refresh': '새로고침',
  'waveform.generate': '파형 생성',
  'waveform.start': '시작:',
  'waveform.end': '끝:',
  'waveform.duration': '재생 시간: {time}',
  'waveform.stop': '■ 정지',
  'waveform.play': '▶ 재생',
  'waveform.playTooltip': '재생 헤드 위치에서 재생 / 정지 (Space)',
  'waveform.resetRange': '구간 초기화',
  'waveform.peakLoading': '파형 캐시 확인 중...',
  'waveform.peakComputing': '파형 분석 중... {percent}%',
  'waveform.peakCacheHit': '파형 캐시를 불러왔습니다',
  'waveform.peakReady': '파형 준비 완료',
  'waveform.snapStart': '⇥ Snap',
  'waveform.snapStartTooltip': '시작 핸들을 -40 dB를 넘는 첫 프레임(실제 신호 시작)으로 옮깁니다',
  'waveform.snapEnd': 'Snap ⇤',
  'waveform.snapEndTooltip': '끝 핸들을 -40 dB를 넘는 마지막 프레임(실제 신호 끝)으로 옮깁니다',
  'waveform.goStart': '시작으로 이동',
  'waveform.goStartTooltip': '화면을 구간 시작으로 옮깁니다 (선택은 그대로)',
  'waveform.goEnd': '끝으로 이동',
  'waveform.goEndTooltip': '화면을 구간 끝으로 옮깁니다 (선택은 그대로)',
  'waveform.fitSelection': '선택 구간에 맞추기',
  'waveform.tagSegments': '태그 구간',
  'waveform.resetZoom': '확대 초기화',
  'waveform.placeholder':
    '기준 채널을 선택하고 "파형 생성"을 눌러 녹음을 확인하고 내보낼 구간을 선택하세요.',
};

/** The table of tables, by language code. */
export const tables = { en, ko };

/**
 * The text for `key` in `table` (the key itself when the table has none), with every
 * "{name}" of `values` replaced by the value's text form, in the order the values are given.
 * Placeholders without a value stay as written.
 */
export function lookupText(table, key, values) {
  let text = table && Object.hasOwn(table, key) ? table[key] : key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      // split/join, not replaceAll: a value such as "$&" must appear as written.
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

/** "ko" when the browser language begins with "ko" (as written: "KO-KR" does not), else "en". */
export function chooseLanguage(browserLanguage) {
  return typeof browserLanguage === 'string' && browserLanguage.startsWith('ko') ? 'ko' : 'en';
}
