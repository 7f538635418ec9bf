// A new avatar from a picture on disk, for the user or a group: picked with the system dialog,
// checked, and stored through the upload path; the caller hands the address to the server.
import { invoke } from '@/bridge'
import { messageBar } from '@/services/messageBar'
import { fileSizeOnDisk, uploadPath } from '@/services/upload'

export const AVATAR_TYPES = ['jpg', 'jpeg', 'png', 'gif', 'webp'] as const
export const MAX_AVATAR_BYTES = 5 * 1024 * 1024

export type AvatarProblem = 'kind' | 'size' | 'empty'

/** Why a picked file cannot be an avatar, or null. */
export function avatarProblem(path: string, size: number): AvatarProblem | null {
  const name = path.split(/[/\\]/).pop() ?? ''
  const dot = name.lastIndexOf('.')
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
  if (!(AVATAR_TYPES as readonly string[]).includes(ext)) return 'kind'
  if (size <= 0) return 'empty'
  if (size > MAX_AVATAR_BYTES) return 'size'
  return null
}

/** One picture chosen with the system dialog; null when the user cancels. */
export async function pickAvatar(title: string): Promise<string | null> {
  const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
    options: { multiple: false, title, filters: [{ name: 'Images', extensions: [...AVATAR_TYPES] }] },
  })
  const path = Array.isArray(picked) ? picked[0] : picked
  return path || null
}

export class AvatarError extends Error {
  constructor(readonly problem: AvatarProblem) {
    super(problem)
  }
}

/** Checks the picture and uploads it; answers its address. */
export async function uploadAvatarFile(path: string): Promise<string> {
  const problem = avatarProblem(path, await fileSizeOnDisk(path))
  if (problem) throw new AvatarError(problem)
  const { url } = await uploadPath(path, { scene: 'avatar' })
  return url
}

/**
 * The whole change: pick, check, upload, then `apply` (the server call that takes the address).
 * Problems with the picture or the upload are shown here; a refused server call shows its own
 * message. Answers the new address, or null.
 */
export async function changeAvatar(t: (key: string) => string, apply: (url: string) => Promise<unknown>): Promise<string | null> {
  const path = await pickAvatar(t('social.avatar.pickTitle')).catch((error) => {
    console.warn('[avatar] 打开文件选择框失败:', error)
    return null
  })
  if (!path) return null
  console.info('[avatar] 选择的图片:', path)
  let url: string
  try {
    url = await uploadAvatarFile(path)
  } catch (error) {
    console.warn('[avatar] 头像上传失败:', error)
    messageBar().warning(error instanceof AvatarError ? t(`social.avatar.${error.problem}`) : error instanceof Error ? error.message : String(error))
    return null
  }
  try {
    await apply(url)
  } catch {
    return null
  }
  messageBar().success(t('social.avatar.saved'))
  return url
}
