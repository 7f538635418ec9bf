// Texts and small conversions of the call window and the call records.
import type { EndReason } from './callSession'
import type { IceServer } from './peerConnection'

/** "mm:ss", or "h:mm:ss" from an hour on. */
export function formatCallDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  const two = (n: number) => String(n).padStart(2, '0')
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`
}

/** The message key that tells how a call ended, as the one who sees it lived it. */
export function endText(reason: EndReason | null, incoming: boolean): string {
  switch (reason) {
    case 'rejected':
      return incoming ? 'rtc.end.youRefused' : 'rtc.end.refused'
    case 'cancelled':
      return incoming ? 'rtc.end.cancelledByCaller' : 'rtc.end.youCancelled'
    case 'timeout':
      return incoming ? 'rtc.end.missed' : 'rtc.end.noAnswer'
    case 'failed':
      return 'rtc.end.failed'
    default:
      return 'rtc.end.ended'
  }
}

/** The message key of a call record's outcome (its body's `reason`). */
export function recordOutcome(reason: unknown): string | null {
  switch (reason) {
    case 'rejected':
      return 'chat.message.callRejected'
    case 'cancelled':
      return 'chat.message.callCancelled'
    case 'timeout':
      return 'chat.message.callMissed'
    default:
      return null
  }
}

/** The ICE servers of the program's settings (`ice_server`: {urls, username, credential}). */
export function iceServersFromSettings(settings: unknown): IceServer[] {
  const ice = (settings as { ice_server?: unknown } | null)?.ice_server as
    | { urls?: unknown; username?: unknown; credential?: unknown }
    | null
    | undefined
  if (!ice || !Array.isArray(ice.urls)) return []
  const urls = ice.urls.filter((u): u is string => typeof u === 'string' && u.length > 0)
  if (urls.length === 0) return []
  return [
    {
      urls,
      ...(typeof ice.username === 'string' ? { username: ice.username } : {}),
      ...(typeof ice.credential === 'string' ? { credential: ice.credential } : {}),
    },
  ]
}
