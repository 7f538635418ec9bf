// The one-line preview of a message: the conversation list's last message and notifications.
import { MsgEnum, type MessageBody } from './types'

/** Message keys of the labels a preview uses, resolved by the caller's translator. */
export type PreviewLabel =
  | 'image'
  | 'file'
  | 'voice'
  | 'video'
  | 'emoji'
  | 'merge'
  | 'notice'
  | 'videoCall'
  | 'audioCall'
  | 'location'
  | 'unsupported'

export type PreviewTranslate = (label: PreviewLabel) => string

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

/** Collapses line breaks and runs of blanks, so a preview stays on one line. */
export function oneLine(value: string): string {
  return value.replace(/\s+/g, ' ').trim()
}

/** The preview of a message body of a given type, without a sender. */
export function previewOf(type: number, body: MessageBody | null | undefined, t: PreviewTranslate): string {
  const b = body && typeof body === 'object' ? body : {}
  switch (type) {
    case MsgEnum.TEXT:
    case MsgEnum.RECALL:
    case MsgEnum.SYSTEM:
    case MsgEnum.BOT:
    case MsgEnum.MIXED:
    case MsgEnum.AIT:
    case MsgEnum.REPLY:
    case MsgEnum.AI:
      return oneLine(text(b.content))
    case MsgEnum.IMAGE:
      return t('image')
    case MsgEnum.FILE: {
      const name = text(b.fileName)
      return name ? `${t('file')} ${name}` : t('file')
    }
    case MsgEnum.VOICE:
      return t('voice')
    case MsgEnum.VIDEO:
      return t('video')
    case MsgEnum.EMOJI:
      return t('emoji')
    case MsgEnum.MERGE:
      return t('merge')
    case MsgEnum.NOTICE: {
      const content = oneLine(text(b.content))
      return content ? `${t('notice')} ${content}` : t('notice')
    }
    case MsgEnum.VIDEO_CALL:
      return t('videoCall')
    case MsgEnum.AUDIO_CALL:
      return t('audioCall')
    case MsgEnum.LOCATION: {
      const address = oneLine(text(b.address))
      return address ? `${t('location')} ${address}` : t('location')
    }
    default:
      return t('unsupported')
  }
}

/**
 * The preview as the conversation list shows it: in a group, prefixed by the sender's name, except
 * for recall and system notices, which already say who did what.
 */
export function sessionPreview(
  type: number,
  body: MessageBody | null | undefined,
  options: { isGroup: boolean; senderName?: string | null },
  t: PreviewTranslate,
): string {
  const preview = previewOf(type, body, t)
  if (!options.isGroup || type === MsgEnum.RECALL || type === MsgEnum.SYSTEM) return preview
  const name = oneLine(options.senderName ?? '')
  return name ? `${name}: ${preview}` : preview
}
