import { WINDOWS, type WindowSpec } from './catalog'

const BY_LABEL = new Map<string, WindowSpec>(Object.values(WINDOWS).map((spec) => [spec.label, spec]))

/** The catalogue entry of a window label (announList/…, multiMsg… and the like included). */
export function specForLabel(label: string): WindowSpec | undefined {
  if (label.startsWith('announList')) return WINDOWS.announList
  if (label.includes('multiMsg')) return WINDOWS.multiMsg
  return BY_LABEL.get(label.split('--')[0] ?? label)
}

/** The title's message key of a window, as its opener named it. */
export function titleKeyForLabel(label: string, query: Record<string, unknown> = {}): string {
  if (label.startsWith('announList')) return label.split('/')[2] === '0' ? 'windows.announListNew' : 'windows.announListView'
  if (label === 'rtcCall') return String(query.callType) === '1' ? 'windows.rtcCallVoice' : 'windows.rtcCallVideo'
  const spec = specForLabel(label)
  if (spec) return spec.titleKey
  return label === 'tray' || label === 'checkupdate' ? `windows.${label}` : 'windows.home'
}
